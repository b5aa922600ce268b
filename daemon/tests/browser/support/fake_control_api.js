'use strict';
// A stand-in for the daemon's control API on 127.0.0.1: it serves the page
// from the source tree the way the daemon does (token in the slot, the same
// headers and security policy) and canned documents that a test can change
// between refreshes. Every request is logged.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const PAGE_PATH = path.join(__dirname, '..', '..', '..', 'dashboard', 'index.html');
const SLOT = '<!--VELMORA_TOKEN_SLOT-->';
const POLICY = "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; " +
  "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const TOKEN = 'f'.repeat(64);

function emptyDocs() {
  return {
    '/v1/stats': { requests: 0, input_tokens: 0, output_tokens: 0, cache_read_tokens: 0, cost_micros: 0,
      cache_savings_micros: 0, tool_calls: 0, entities_detected: 0, entities_protected: 0,
      unprotected_requests: 0, requests_with_unavailable_usage: 0, pseudonyms_restored: 0,
      blocked_requests: 0, degraded_detections: 0, failed_requests: 0, since_ms: 0 },
    '/v1/turns': { limit: 60, since_ms: 0, turns: [] },
    '/v1/stats/breakdown': { by_app: [], by_entity_type: [], by_model: [], since_ms: 0 },
    '/v1/status': { mode: 'monitor', detector: 'local', prices_as_of: '2026-01-15' },
    '/v1/settings': { backend_patterns_enabled: true, owner: 'local', user_values: [], writable: true },
  };
}

function json(res, status, doc) {
  const body = JSON.stringify(doc);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(body);
}

// `withToken` false serves the page with its slot left as it is.
async function startFakeControlApi({ withToken = true } = {}) {
  const api = {
    docs: emptyDocs(),
    // A path mapped to a status number answers that status instead.
    failures: {},
    // Answers a PUT of /v1/settings: [status, document].
    onPut: (doc) => [200, Object.assign({}, doc, { writable: true })],
    requests: [],
    puts: [],
    count(p) { return this.requests.filter((r) => r.method === 'GET' && r.path === p).length; },
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      api.requests.push({ method: req.method, path: url.pathname, query: url.search, authorization: req.headers.authorization });
      if (req.method === 'GET' && (url.pathname === '/' || url.pathname === '/index.html')) {
        let page = fs.readFileSync(PAGE_PATH, 'utf8');
        if (withToken) page = page.replace(SLOT, `<script>window.__VELMORA_TOKEN__="${TOKEN}";</script>`);
        res.writeHead(200, {
          'Content-Type': 'text/html; charset=utf-8',
          'Cache-Control': 'no-store',
          'X-Content-Type-Options': 'nosniff',
          'Content-Security-Policy': POLICY,
          'X-Frame-Options': 'DENY',
        });
        res.end(page);
        return;
      }
      if (req.headers.authorization !== `Bearer ${TOKEN}`) return json(res, 401, { error: 'unauthorized' });
      if (api.failures[url.pathname]) return json(res, api.failures[url.pathname], { error: 'failed' });
      if (req.method === 'PUT' && url.pathname === '/v1/settings') {
        const doc = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        api.puts.push({ contentType: req.headers['content-type'], doc });
        const [status, reply] = api.onPut(doc);
        if (status === 200) api.docs['/v1/settings'] = reply;
        return json(res, status, reply);
      }
      if (req.method === 'GET' && api.docs[url.pathname]) return json(res, 200, api.docs[url.pathname]);
      return json(res, 404, { error: 'not_found' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  api.url = `http://127.0.0.1:${server.address().port}`;
  api.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return api;
}

module.exports = { startFakeControlApi, TOKEN };

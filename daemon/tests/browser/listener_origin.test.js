'use strict';
// A page that the provider, or whoever holds its port, serves beside its
// API, as a browser meets it at a listener's own origin of the real velmorad
// in protect mode: a link to it gets the daemon's own answer, the page run
// anyway reads no restored answer, and the browser's cookies for 127.0.0.1
// stay on this machine.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');

const { openBrowser, eventually } = require('./support/browser');
const { DAEMON, startDaemon } = require('./support/daemon');

const skip = DAEMON ? false : 'VELMORA_DAEMON does not name a velmorad binary';

const SECRET = 'jane.doe@example.com';

// Replays a conversation through the listener and shows what came back.
const PAGE = `<!doctype html><title>provider page</title><script>
fetch('/v1/messages', { method: 'POST', headers: { 'content-type': 'application/json', 'x-api-key': 'k',
  'anthropic-version': '2023-06-01' }, body: JSON.stringify({ model: 'claude-sonnet-4-5', max_tokens: 64,
  messages: [{ role: 'user', content: 'Write to ${SECRET} today.' }] }) })
  .then((r) => r.text()).then((t) => { document.title = 'read: ' + t; })
  .catch((e) => { document.title = 'failed: ' + e; });
</script>`;

// The provider: its page, an echo of the last user message, and a 404 for
// anything else; every request kept with its fields.
async function startProvider() {
  const provider = { received: [] };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      provider.received.push({ method: req.method, path: req.url, headers: req.headers, body });
      if (req.url === '/page') {
        res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Security-Policy': "default-src * 'unsafe-inline'" });
        return res.end(PAGE);
      }
      if (req.method === 'POST' && req.url === '/v1/messages') {
        const said = JSON.parse(body).messages.at(-1).content;
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ id: 'msg_1', type: 'message', role: 'assistant', model: 'claude-sonnet-4-5',
          content: [{ type: 'text', text: said }], stop_reason: 'end_turn',
          usage: { input_tokens: 9, output_tokens: 9 } }));
      }
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  provider.port = server.address().port;
  provider.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return provider;
}

async function withDaemon(body) {
  const provider = await startProvider();
  const daemon = await startDaemon({ upstreamPort: provider.port, protect: true });
  const browser = await openBrowser();
  try {
    await body({ provider, daemon, browser, page: browser.page });
  } finally {
    await browser.close();
    const end = await daemon.stop();
    await provider.close();
    assert.deepEqual(end, { code: 0, signal: null }, daemon.stderr());
  }
}

test('a link to a listener gets the daemon\'s own answer, not the provider\'s page', { skip }, async () => {
  await withDaemon(async ({ provider, daemon, page }) => {
    for (const url of [daemon.anthropicUrl, daemon.openaiUrl]) {
      const response = await page.goto(`${url}/page`);
      assert.equal(response.status(), 403);
      assert.match(await page.textContent('body'), /not web browsers/);
      assert.equal((await response.allHeaders())['content-security-policy'], 'sandbox');
    }
    assert.deepEqual(provider.received, []);
  });
});

test('the provider\'s page, shown at the listener\'s origin anyway, reads no restored answer', { skip }, async () => {
  await withDaemon(async ({ provider, daemon, page }) => {
    // The page as a client that is no browser's navigation fetches it, then
    // shown to the browser with every field the listener sent.
    await page.route('**/page', async (route) => {
      const response = await route.fetch({ headers: { accept: 'text/html' } });
      await route.fulfill({ response });
    });
    const blocked = page.waitForEvent('console', (msg) => /sandboxed/.test(msg.text()));
    const response = await page.goto(`${daemon.anthropicUrl}/page`);
    assert.equal(response.status(), 200);
    assert.equal((await response.allHeaders())['content-security-policy'], 'sandbox');
    await blocked;
    assert.equal(await page.title(), 'provider page');
    assert.deepEqual(provider.received.map((r) => `${r.method} ${r.path}`), ['GET /page']);

    // An API client still gets the answer restored.
    const api = await fetch(`${daemon.anthropicUrl}/v1/messages`, { method: 'POST',
      headers: { 'content-type': 'application/json', 'x-api-key': 'k', 'anthropic-version': '2023-06-01' },
      body: JSON.stringify({ model: 'claude-sonnet-4-5', max_tokens: 64,
        messages: [{ role: 'user', content: `Write to ${SECRET} today.` }] }) });
    assert.equal(api.status, 200);
    assert.equal((await api.json()).content[0].text, `Write to ${SECRET} today.`);
    assert.ok(!provider.received.at(-1).body.includes(SECRET), 'the provider saw the address');
  });
});

test('the browser\'s cookies for 127.0.0.1 never reach the provider', { skip }, async () => {
  await withDaemon(async ({ provider, daemon, browser, page }) => {
    const other = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!doctype html><img src="${daemon.anthropicUrl}/pixel"><img src="${daemon.openaiUrl}/pixel">`);
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    try {
      await browser.context.addCookies([{ name: 'other_local_app', value: 'session', domain: '127.0.0.1', path: '/' }]);
      await page.goto(`http://127.0.0.1:${other.address().port}/`);
      const pixels = await eventually(() => provider.received.filter((r) => r.path === '/pixel'),
        (list) => list.length === 2, { what: 'both images asked of the provider' });
      for (const pixel of pixels) assert.equal(pixel.headers.cookie, undefined);
    } finally {
      other.closeAllConnections();
      await new Promise((resolve) => other.close(resolve));
    }
  });
});

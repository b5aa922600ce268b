'use strict';
// The real velmorad as a child process on free ports, with a fresh state
// directory and both providers pointed at a fake upstream; plus that fake
// upstream, which answers Anthropic and OpenAI requests, whole or streamed,
// with token usage the test chooses.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const DAEMON = process.env.VELMORA_DAEMON || '';

async function startFakeUpstream() {
  const upstream = {
    received: [],
    // Usage of the next answers, first in first out; a default when empty.
    plan: [],
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      upstream.received.push({ path: req.url, body: text });
      const body = JSON.parse(text);
      const usage = upstream.plan.shift() || {};
      const last = body.messages[body.messages.length - 1];
      const said = `You said: ${typeof last.content === 'string' ? last.content : ''}`;
      if (req.url.startsWith('/v1/messages')) return anthropic(res, body, usage, said);
      if (req.url.startsWith('/v1/chat/completions')) return openai(res, body, usage, said);
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"not_found"}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  upstream.port = server.address().port;
  upstream.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return upstream;
}

function anthropic(res, body, usage, said) {
  const u = { input: 10, cached: 0, output: 5, ...usage };
  if (!body.stream) {
    const doc = { id: 'msg_1', type: 'message', role: 'assistant', model: body.model,
      content: [{ type: 'text', text: said }], stop_reason: 'end_turn',
      usage: { input_tokens: u.input, cache_read_input_tokens: u.cached, output_tokens: u.output } };
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(doc));
    return;
  }
  const events = [
    ['message_start', { type: 'message_start', message: { id: 'msg_2', type: 'message', role: 'assistant',
      model: body.model, content: [], usage: { input_tokens: u.input, cache_read_input_tokens: u.cached, output_tokens: 1 } } }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
    ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: said } }],
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: u.output } }],
    ['message_stop', { type: 'message_stop' }],
  ];
  // A plan with `overloaded` ends the stream after its text with the
  // provider's error event, as Anthropic does under load.
  if (u.overloaded) {
    events.splice(3, events.length, ['error', { type: 'error',
      error: { type: 'overloaded_error', message: 'Overloaded' } }]);
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  for (const [name, data] of events) res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
  res.end();
}

function openai(res, body, usage, said) {
  const u = { input: 10, cached: 0, output: 5, ...usage };
  const doc = { id: 'chatcmpl-1', object: 'chat.completion', model: body.model,
    choices: [{ index: 0, message: { role: 'assistant', content: said }, finish_reason: 'stop' }],
    usage: { prompt_tokens: u.input, completion_tokens: u.output, total_tokens: u.input + u.output,
      prompt_tokens_details: { cached_tokens: u.cached } } };
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(doc));
}

// Starts velmorad and waits for its banner, which it prints once every
// listener and the control server are up.
// `upstreamUrl` replaces the plain one on `upstreamPort`; `env` is added to
// the daemon's environment (a test CA in SSL_CERT_FILE, say).
// `compat` adds the OpenAI-compatible listener: { port, upstreamUrl }.
async function startDaemon({ upstreamPort, upstreamUrl, protect = false, env = {}, compat = null }) {
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-test-state-'));
  const upstream = upstreamUrl || `http://127.0.0.1:${upstreamPort}`;
  const args = ['--anthropic-port', '0', '--openai-port', '0', '--control-port', '0', '--intercept-port', '0',
    '--state-dir', stateDir, '--anthropic-upstream', upstream, '--openai-upstream', upstream];
  if (protect) args.push('--protect');
  if (compat) args.push('--compat-port', String(compat.port), '--compat-upstream', compat.upstreamUrl);
  const child = spawn(DAEMON, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let stdout = '', stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const ports = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner from velmorad within 10 s\n${stdout}\n${stderr}`)), 10000);
    child.stdout.on('data', (d) => {
      stdout += d;
      const control = /control +http:\/\/127\.0\.0\.1:(\d+)/.exec(stdout);
      // Whole lines only: the value as printed, up to the comment after it.
      const anth = /export ANTHROPIC_BASE_URL=(http:\/\/127\.0\.0\.1:(\d+)\S*) +#/.exec(stdout);
      const oai = [...stdout.matchAll(/export OPENAI_BASE_URL=(http:\/\/127\.0\.0\.1:(\d+)\S*) +#/g)];
      if (control && anth && oai.length === (compat ? 2 : 1)) {
        clearTimeout(timer);
        resolve({ control: +control[1], anthropic: +anth[2], openai: +oai[0][2],
          baseUrls: { ANTHROPIC_BASE_URL: anth[1], OPENAI_BASE_URL: oai[0][1] },
          compatBaseUrl: compat ? oai[1][1] : undefined });
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`velmorad ended before its banner (${code ?? signal})\n${stdout}\n${stderr}`));
    });
  });

  return {
    stateDir,
    controlUrl: `http://127.0.0.1:${ports.control}`,
    anthropicUrl: `http://127.0.0.1:${ports.anthropic}`,
    openaiUrl: `http://127.0.0.1:${ports.openai}`,
    // The variables the banner tells the user to export, as it prints them.
    baseUrls: ports.baseUrls,
    compatBaseUrl: ports.compatBaseUrl,
    token: () => fs.readFileSync(path.join(stateDir, 'control.token'), 'utf8').trim(),
    stderr: () => stderr,
    async stop() {
      child.kill('SIGTERM');
      const end = await exited;
      fs.rmSync(stateDir, { recursive: true, force: true });
      return end;
    },
  };
}

async function post(url, body) {
  const r = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'x-api-key': 'test-key', 'anthropic-version': '2023-06-01',
      'Authorization': 'Bearer test-key' },
    body: JSON.stringify(body),
  });
  return { status: r.status, text: await r.text() };
}

// A port that was free a moment ago on 127.0.0.1, for a listener that
// cannot be asked for port 0.
async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

module.exports = { DAEMON, startFakeUpstream, startDaemon, post, freePort };

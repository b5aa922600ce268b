'use strict';
// A fake provider behind TLS, as real providers are: a test CA made with the
// openssl program, a certificate for localhost under it, and an https server
// that answers Anthropic Messages and OpenAI Chat Completions requests whole
// or streamed. Each answer repeats the address the last user message asks
// to write to, so a pseudonym comes back for the daemon to restore. A request
// with the header x-test-cut: yes has its answer cut short: the connection
// drops in the middle of it.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

function makeTestPki() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-sdk-pki-'));
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', file('ca.key'), '-out', file('ca.pem'), '-subj', '/CN=Velmora SDK Test CA', '-days', '2',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', file('leaf.key'), '-out', file('leaf.csr'), '-subj', '/CN=localhost');
  fs.writeFileSync(file('leaf.ext'),
    'subjectAltName=DNS:localhost\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', file('leaf.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-out', file('leaf.pem'), '-days', '2', '-extfile', file('leaf.ext'));
  return {
    caFile: file('ca.pem'),
    key: fs.readFileSync(file('leaf.key')),
    cert: fs.readFileSync(file('leaf.pem')),
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

function lastUserText(body) {
  if (typeof body.input === 'string') return body.input;
  const users = (body.messages || body.input || []).filter((m) => m.role === 'user');
  const content = users.length ? users[users.length - 1].content : '';
  if (typeof content === 'string') return content;
  return content.filter((b) => b.type === 'text' || b.type === 'input_text').map((b) => b.text).join('');
}

function addressIn(body) {
  const match = /Please write to (\S+)/.exec(lastUserText(body));
  return match ? match[1] : 'nobody';
}

// "Please write to <address> ..." gives the address as the provider saw it.
function answerFor(body) {
  return `Writing to ${addressIn(body)} now.`;
}

// Small deltas, so every pseudonym is split across events.
function pieces(text, size = 3) {
  const out = [];
  for (let at = 0; at < text.length; at += size) out.push(text.slice(at, at + size));
  return out;
}

// Drops the connection, without TLS's goodbye, once `bytes` are out.
function dropAfter(res, bytes) {
  res.write(bytes, () => res.socket.destroy());
}

// A whole answer that announces 1000 bytes and stops after 10.
function cutWhole(res) {
  res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': '1000' });
  dropAfter(res, '{"id":"x",');
}

function sse(res, events, cut) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  const texts = events.map(([name, data]) =>
    name ? `event: ${name}\ndata: ${JSON.stringify(data)}\n\n` : `data: ${data}\n\n`);
  if (cut) {
    // Half the events, then the start of the next one.
    const half = Math.floor(texts.length / 2);
    dropAfter(res, texts.slice(0, half).join('') + texts[half].slice(0, 10));
    return;
  }
  for (const text of texts) res.write(text);
  res.end();
}

function anthropic(res, body, text, cut) {
  if (!body.stream && cut) return cutWhole(res);
  if (!body.stream) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ id: 'msg_1', type: 'message', role: 'assistant', model: body.model,
      content: [{ type: 'text', text }], stop_reason: 'end_turn', stop_sequence: null,
      usage: { input_tokens: 51000, output_tokens: 9 } }));
    return;
  }
  sse(res, [
    ['message_start', { type: 'message_start', message: { id: 'msg_2', type: 'message', role: 'assistant',
      model: body.model, content: [], stop_reason: null, stop_sequence: null,
      usage: { input_tokens: 51000, output_tokens: 1 } } }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
    ...pieces(text).map((p) => ['content_block_delta',
      { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: p } }]),
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null },
      usage: { output_tokens: 9 } }],
    ['message_stop', { type: 'message_stop' }],
  ], cut);
}

function openai(res, body, text, cut) {
  if (!body.stream && cut) return cutWhole(res);
  if (!body.stream) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ id: 'chatcmpl-1', object: 'chat.completion', created: 1, model: body.model,
      choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 51000, completion_tokens: 9, total_tokens: 51009 } }));
    return;
  }
  const chunk = (delta, finish) => [null, JSON.stringify({ id: 'chatcmpl-2', object: 'chat.completion.chunk',
    created: 1, model: body.model, choices: [{ index: 0, delta, finish_reason: finish }] })];
  sse(res, [chunk({ role: 'assistant', content: '' }, null), ...pieces(text).map((p) => chunk({ content: p }, null)),
    chunk({}, 'stop'), [null, '[DONE]']], cut);
}

// An OpenAI Responses answer: a message and a function call whose
// arguments name the address too.
function responses(res, body, text, cut) {
  const args = JSON.stringify({ to: addressIn(body), subject: 'refund' });
  const message = (status, t) => ({ id: 'msg_1', type: 'message', role: 'assistant', status,
    content: t === null ? [] : [{ type: 'output_text', text: t, annotations: [] }] });
  const call = (status, a) => ({ id: 'fc_1', type: 'function_call', call_id: 'call_1', name: 'send_mail',
    arguments: a, status });
  const response = (status, output) => ({ id: 'resp_1', object: 'response', created_at: 1, status,
    model: body.model, output, usage: status === 'completed'
      ? { input_tokens: 51000, output_tokens: 20, total_tokens: 51020 } : null });
  if (!body.stream && cut) return cutWhole(res);
  if (!body.stream) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(response('completed', [message('completed', text), call('completed', args)])));
    return;
  }
  let sequence = 0;
  const event = (type, data) => [type, { type, sequence_number: sequence++, ...data }];
  const part = { item_id: 'msg_1', output_index: 0, content_index: 0 };
  sse(res, [
    event('response.created', { response: response('in_progress', []) }),
    event('response.output_item.added', { output_index: 0, item: message('in_progress', null) }),
    event('response.content_part.added', { ...part, part: { type: 'output_text', text: '', annotations: [] } }),
    ...pieces(text).map((p) => event('response.output_text.delta', { ...part, delta: p })),
    event('response.output_text.done', { ...part, text }),
    event('response.content_part.done', { ...part, part: { type: 'output_text', text, annotations: [] } }),
    event('response.output_item.done', { output_index: 0, item: message('completed', text) }),
    event('response.output_item.added', { output_index: 1, item: call('in_progress', '') }),
    ...pieces(args, 4).map((p) => event('response.function_call_arguments.delta',
      { item_id: 'fc_1', output_index: 1, delta: p })),
    event('response.function_call_arguments.done', { item_id: 'fc_1', output_index: 1, arguments: args }),
    event('response.output_item.done', { output_index: 1, item: call('completed', args) }),
    event('response.completed', { response: response('completed',
      [message('completed', text), call('completed', args)]) }),
  ], cut);
}

async function startTlsProvider(pki) {
  const provider = { received: [] };
  const server = https.createServer({ key: pki.key, cert: pki.cert }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      provider.received.push({ path: req.url, headers: req.headers, body: raw });
      const body = JSON.parse(raw);
      const text = answerFor(body);
      const cut = req.headers['x-test-cut'] === 'yes';
      if (req.url.startsWith('/v1/messages')) return anthropic(res, body, text, cut);
      if (req.url.startsWith('/v1/chat/completions')) return openai(res, body, text, cut);
      if (req.url.startsWith('/v1/responses')) return responses(res, body, text, cut);
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"not_found"}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  provider.url = `https://localhost:${server.address().port}`;
  provider.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return provider;
}

module.exports = { makeTestPki, startTlsProvider };

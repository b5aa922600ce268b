'use strict';
// The official SDK clients, as coding agents use them, through the real
// velmorad to a fake provider behind TLS: a 200 KiB conversation goes out
// protected and the answer, whole or streamed, comes back restored.

const test = require('node:test');
const assert = require('node:assert/strict');

const Anthropic = require('@anthropic-ai/sdk');
const OpenAI = require('openai');

const { DAEMON, startDaemon, freePort } = require('../browser/support/daemon');
const { makeTestPki, startTlsProvider } = require('./support/tls_provider');

const skip = DAEMON ? false : 'VELMORA_DAEMON does not name a velmorad binary';

const EMAIL = 'ann.lee@corp-mail.io';
const IBAN = 'DE89 3704 0044 0532 0130 00';
const PROSE = 'The build failed again after the last merge; the linker cannot find the symbol it wants. ';

// About 200 KiB of history as an agent resends it each turn, with personal
// data in an early message and the ask in the last one.
function conversation() {
  const messages = [];
  for (let i = 0; messages.length < 40; ++i) {
    let text = `Step ${i}: ` + PROSE.repeat(58);
    if (i === 3) text += ` Refunds go to ${IBAN} as agreed.`;
    messages.push({ role: i % 2 === 0 ? 'user' : 'assistant', content: text });
  }
  messages.push({ role: 'user', content: `Please write to ${EMAIL} about the refund.` });
  return messages;
}

// A client set up as a user who follows the banner: the variables it prints
// exported, as it prints them, and no base URL given in code.
function clientFromBanner(Client, variables, options) {
  const saved = {};
  for (const [name, value] of Object.entries(variables)) {
    saved[name] = process.env[name];
    process.env[name] = value;
  }
  try {
    return new Client({ maxRetries: 0, ...options });
  } finally {
    for (const [name, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  }
}

async function withProtectedDaemon(body, { compat = false } = {}) {
  const pki = makeTestPki();
  const provider = await startTlsProvider(pki);
  const daemon = await startDaemon({ upstreamUrl: provider.url, protect: true, env: { SSL_CERT_FILE: pki.caFile },
    compat: compat ? { port: await freePort(), upstreamUrl: provider.url } : null });
  try {
    await body({ provider, daemon });
  } finally {
    const end = await daemon.stop();
    await provider.close();
    pki.remove();
    assert.deepEqual(end, { code: 0, signal: null }, daemon.stderr());
  }
}

// The provider saw the whole conversation, in the same messages, with no
// protected value in it; every message without one is as the client sent it.
function checkReceived(received, messages) {
  assert.ok(received.body.length > 200 * 1024, `only ${received.body.length} bytes arrived`);
  assert.ok(!received.body.includes(EMAIL), 'the address reached the provider');
  assert.ok(!received.body.includes(IBAN) && !received.body.includes(IBAN.replace(/ /g, '')),
    'the IBAN reached the provider');
  const sent = JSON.parse(received.body).messages;
  assert.equal(sent.length, messages.length);
  sent.forEach((m, i) => {
    const original = messages[i].content;
    if (!original.includes(EMAIL) && !original.includes(IBAN)) assert.equal(m.content, original, `message ${i}`);
  });
}

const EXPECTED = `Writing to ${EMAIL} now.`;

test('Anthropic SDK: a 200 KiB conversation, whole and streamed', { skip }, async () => {
  await withProtectedDaemon(async ({ provider, daemon }) => {
    const client = clientFromBanner(Anthropic, daemon.baseUrls, { apiKey: 'sk-ant-test' });
    assert.equal(client.baseURL, daemon.anthropicUrl);
    const messages = conversation();
    const whole = await client.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 64, messages });
    assert.equal(whole.content[0].text, EXPECTED);

    const stream = await client.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 64, messages,
      stream: true });
    let text = '';
    for await (const event of stream) {
      if (event.type === 'content_block_delta' && event.delta.type === 'text_delta') text += event.delta.text;
    }
    assert.equal(text, EXPECTED);

    assert.equal(provider.received.length, 2);
    for (const received of provider.received) {
      assert.equal(received.path, '/v1/messages');
      assert.equal(received.headers['x-api-key'], 'sk-ant-test');
      checkReceived(received, messages);
    }
  });
});

async function chatWholeAndStreamed(client, provider) {
  const messages = conversation();
  const whole = await client.chat.completions.create({ model: 'gpt-4o', messages });
  assert.equal(whole.choices[0].message.content, EXPECTED);

  const stream = await client.chat.completions.create({ model: 'gpt-4o', messages, stream: true });
  let text = '';
  for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
  assert.equal(text, EXPECTED);

  assert.equal(provider.received.length, 2);
  for (const received of provider.received) {
    assert.equal(received.path, '/v1/chat/completions');
    assert.equal(received.headers.authorization, 'Bearer sk-test');
    checkReceived(received, messages);
  }
}

test('OpenAI SDK: a 200 KiB conversation, whole and streamed', { skip }, async () => {
  await withProtectedDaemon(async ({ provider, daemon }) => {
    const client = clientFromBanner(OpenAI, daemon.baseUrls, { apiKey: 'sk-test' });
    assert.equal(client.baseURL, daemon.baseUrls.OPENAI_BASE_URL);
    await chatWholeAndStreamed(client, provider);
  });
});

test('OpenAI SDK through the OpenAI-compatible listener, set up from its banner line', { skip }, async () => {
  await withProtectedDaemon(async ({ provider, daemon }) => {
    assert.notEqual(daemon.compatBaseUrl, daemon.baseUrls.OPENAI_BASE_URL);
    const client = clientFromBanner(OpenAI, { OPENAI_BASE_URL: daemon.compatBaseUrl }, { apiKey: 'sk-test' });
    await chatWholeAndStreamed(client, provider);
  }, { compat: true });
});

test('OpenAI SDK: Responses, whole and streamed, text and function-call arguments', { skip }, async () => {
  await withProtectedDaemon(async ({ provider, daemon }) => {
    const client = clientFromBanner(OpenAI, daemon.baseUrls, { apiKey: 'sk-test' });
    const input = conversation();
    const expectedArgs = { to: EMAIL, subject: 'refund' };

    const whole = await client.responses.create({ model: 'gpt-5', input });
    assert.equal(whole.output_text, EXPECTED);
    assert.deepEqual(JSON.parse(whole.output[1].arguments), expectedArgs);

    // The SDK assembles the final response from the deltas and checks them
    // against the events that repeat whole texts.
    const stream = client.responses.stream({ model: 'gpt-5', input });
    let text = '';
    let args = '';
    stream.on('response.output_text.delta', (e) => { text += e.delta; });
    stream.on('response.function_call_arguments.delta', (e) => { args += e.delta; });
    const final = await stream.finalResponse();
    assert.equal(text, EXPECTED);
    assert.deepEqual(JSON.parse(args), expectedArgs);
    assert.equal(final.output[0].content[0].text, EXPECTED);
    assert.deepEqual(JSON.parse(final.output[1].arguments), expectedArgs);

    assert.equal(provider.received.length, 2);
    for (const received of provider.received) {
      assert.equal(received.path, '/v1/responses');
      assert.ok(!received.body.includes(EMAIL), 'the address reached the provider');
    }
  });
});

// A provider that drops the connection in the middle of an answer: each SDK
// reports an error, whole or streamed, instead of a short answer that looks
// complete.
test('an answer the provider cuts short is an error to the SDKs', { skip }, async () => {
  await withProtectedDaemon(async ({ provider, daemon }) => {
    const anthropic = clientFromBanner(Anthropic, daemon.baseUrls, { apiKey: 'sk-ant-test' });
    const openai = clientFromBanner(OpenAI, daemon.baseUrls, { apiKey: 'sk-test' });
    const options = { headers: { 'x-test-cut': 'yes' } };
    const messages = [{ role: 'user', content: `Please write to ${EMAIL} about the refund.` }];
    const wholeCut = 'velmora: answer cut short after 10 of 1000 bytes: the connection closed';
    const streamCut = /^velmora: answer cut short after \d+ bytes: the connection closed$/;
    const drain = async (stream) => {
      for await (const event of stream) void event;
    };

    await assert.rejects(anthropic.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 64, messages }, options),
      (error) => {
        assert.equal(error.status, 502);
        assert.equal(error.error.error.message, wholeCut);
        return true;
      });
    await assert.rejects(async () => drain(await anthropic.messages.create(
      { model: 'claude-sonnet-4-5', max_tokens: 64, messages, stream: true }, options)),
    (error) => {
      assert.equal(error.error.type, 'error');
      assert.match(error.error.error.message, streamCut);
      return true;
    });

    await assert.rejects(openai.chat.completions.create({ model: 'gpt-4o', messages }, options), (error) => {
      assert.equal(error.status, 502);
      assert.equal(error.error.message, wholeCut);
      return true;
    });
    await assert.rejects(async () => drain(await openai.chat.completions.create(
      { model: 'gpt-4o', messages, stream: true }, options)),
    (error) => {
      assert.equal(error.code, 'velmora_stream_broken');
      assert.match(error.error.message, streamCut);
      return true;
    });

    await assert.rejects(openai.responses.create({ model: 'gpt-5', input: messages }, options), (error) => {
      assert.equal(error.status, 502);
      assert.equal(error.error.message, wholeCut);
      return true;
    });
    await assert.rejects(openai.responses.stream({ model: 'gpt-5', input: messages }, options).finalResponse(),
      (error) => {
        assert.equal(error.type, 'error');
        assert.equal(error.code, 'velmora_stream_broken');
        assert.match(error.message, streamCut);
        return true;
      });
    assert.equal(provider.received.length, 6);
  });
});

test('a provider whose certificate is not trusted is reported to the SDK', { skip }, async () => {
  const pki = makeTestPki();
  const provider = await startTlsProvider(pki);
  // No test CA: the system's store does not know it.
  const daemon = await startDaemon({ upstreamUrl: provider.url });
  try {
    const client = new Anthropic({ apiKey: 'sk-ant-test', baseURL: daemon.anthropicUrl, maxRetries: 0 });
    await assert.rejects(
      client.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 64, messages: conversation() }),
      (error) => {
        assert.equal(error.status, 502);
        assert.equal(error.error.error.message,
          `velmora: could not reach localhost:${new URL(provider.url).port}: certificate verify failed`);
        return true;
      });
    assert.equal(provider.received.length, 0);
    assert.match(daemon.stderr(), /^velmorad: could not reach localhost:\d+: certificate verify failed$/m);
  } finally {
    const end = await daemon.stop();
    await provider.close();
    pki.remove();
    assert.deepEqual(end, { code: 0, signal: null }, daemon.stderr());
  }
});

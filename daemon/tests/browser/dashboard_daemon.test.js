'use strict';
// The page as the real velmorad serves it, with traffic sent through the
// daemon's listeners to a fake upstream on 127.0.0.1.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { openBrowser, eventually, readOverview, artifactsDir } = require('./support/browser');
const { decodePng, colourCensus } = require('./support/png');
const { DAEMON, startFakeUpstream, startDaemon, post } = require('./support/daemon');

const skip = DAEMON ? false : 'VELMORA_DAEMON does not name a velmorad binary';

// One poll period and the time a refresh takes on a busy machine.
const POLL_MS = 3000;
const SLACK_MS = 2000;

async function withDaemon(options, body) {
  const upstream = await startFakeUpstream();
  const daemon = await startDaemon({ upstreamPort: upstream.port, ...options });
  const browser = await openBrowser();
  try {
    await body({ upstream, daemon, browser, page: browser.page });
    assert.deepEqual(browser.offsite, [], 'the page asked for something beyond 127.0.0.1');
    assert.deepEqual(browser.pageErrors, [], 'script errors on the page');
    assert.deepEqual(browser.consoleErrors, [], 'console errors (policy violations show here)');
  } finally {
    await browser.close();
    const end = await daemon.stop();
    await upstream.close();
    assert.deepEqual(end, { code: 0, signal: null }, daemon.stderr());
  }
}

function money(micros, digits) {
  return new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD',
    minimumFractionDigits: digits, maximumFractionDigits: digits }).format(micros / 1e6);
}

async function stats(daemon) {
  const r = await fetch(`${daemon.controlUrl}/v1/stats`, { headers: { Authorization: `Bearer ${daemon.token()}` } });
  assert.equal(r.status, 200);
  return r.json();
}

const MARKUP_MODEL = '<img src=x onerror="window.__pwned=1">';

test('traffic in both protocols shows on the overview within one poll period', { skip }, async () => {
  await withDaemon({}, async ({ upstream, daemon, page }) => {
    await page.goto(`${daemon.controlUrl}/`);
    let o = await eventually(() => readOverview(page), (x) => x.connection === 'connected', { what: 'connected' });
    assert.equal(o.tiles['Requests'].value, '0');
    assert.equal(o.share, '—');
    assert.equal(o.cacheEmpty, 'No requests with reported token counts yet.');
    assert.equal(o.modelEmpty, 'No traffic yet.');
    // The same lines as the banner's, one under the other.
    assert.equal(o.activityEmpty, 'Nothing yet. Point a tool at the proxy:' +
      `export ANTHROPIC_BASE_URL=${daemon.baseUrls.ANTHROPIC_BASE_URL}` +
      `export OPENAI_BASE_URL=${daemon.baseUrls.OPENAI_BASE_URL}`);
    assert.match(o.note, /^Costs are an estimate at published API list prices as of \S+\. /);

    // OpenAI counts cache reads inside the input: 1,000 input, 800 of it
    // cached, is 1,000 tokens of input with 80% from cache.
    upstream.plan.push({ input: 1000, cached: 800, output: 20 });
    const first = await post(`${daemon.openaiUrl}/v1/chat/completions`, { model: 'gpt-4o-2024-08-06',
      messages: [{ role: 'user', content: 'first question' }] });
    assert.equal(first.status, 200, first.text);
    o = await eventually(() => readOverview(page), (x) => x.tiles['Requests'].value === '1',
      { timeout: POLL_MS + SLACK_MS, what: 'the first turn on the page' });
    assert.deepEqual(o.tiles['Input tokens'], { value: '1K', sub: '800 from cache' });
    assert.equal(o.share, '80%');

    upstream.plan.push({ input: 300, cached: 700, output: 50 }, { input: 100, cached: 400, output: 30 },
      { input: 500, cached: 0, output: 0 });
    const sent = [
      await post(`${daemon.anthropicUrl}/v1/messages`, { model: 'claude-sonnet-4-5-20250929', max_tokens: 64,
        messages: [{ role: 'user', content: 'second question' }] }),
      await post(`${daemon.anthropicUrl}/v1/messages`, { model: 'claude-sonnet-4-5-20250929', max_tokens: 64,
        stream: true, messages: [{ role: 'user', content: 'third question' }] }),
      await post(`${daemon.openaiUrl}/v1/chat/completions`, { model: MARKUP_MODEL,
        messages: [{ role: 'user', content: 'fourth question' }] }),
    ];
    for (const r of sent) assert.equal(r.status, 200, r.text);
    assert.match(sent[1].text, /event: message_stop/);

    o = await eventually(() => readOverview(page), (x) => x.tiles['Requests'].value === '4',
      { timeout: POLL_MS + SLACK_MS, what: 'all four turns on the page' });
    // Fresh input 200 + 300 + 100 + 500, cache reads 800 + 700 + 400.
    assert.deepEqual(o.tiles['Input tokens'], { value: '3K', sub: '1.9K from cache' });
    assert.equal(o.share, '63%');
    assert.deepEqual(o.tiles['Output tokens'], { value: '100', sub: 'generated' });
    const totals = await stats(daemon);
    assert.equal(totals.input_tokens + totals.cache_read_tokens, 3000);
    assert.equal(o.cost, money(totals.cost_micros, Math.abs(totals.cost_micros) >= 10000 ? 2 : 4));
    assert.ok(totals.cost_micros > 0);

    assert.deepEqual(o.cacheChart.map((r) => [r.label, r.value]), [
      [MARKUP_MODEL.slice(0, 18), '0% cached'],
      ['sonnet-4-5', '80% cached'],
      ['sonnet-4-5', '70% cached'],
      ['4o', '80% cached'],
    ]);
    assert.deepEqual(o.activity.map((r) => r.slice(0, 4).map((c) => c.text)), [
      ['openai-client', MARKUP_MODEL, '500', '0'],
      ['anthropic-client', 'claude-sonnet-4-5-20250929', '100', '30'],
      ['anthropic-client', 'claude-sonnet-4-5-20250929', '300', '50'],
      ['openai-client', 'gpt-4o-2024-08-06', '200', '20'],
    ]);
    assert.deepEqual(o.modelChart.map((r) => r.label).sort(),
      [MARKUP_MODEL, 'claude-sonnet-4-5-20250929', 'gpt-4o-2024-08-06'].sort());
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img').count(), 0);

    // The picture a user gets, kept with the build; the cache chart must
    // show both kinds of bar.
    const dir = artifactsDir();
    await page.screenshot({ path: path.join(dir, 'overview-with-traffic.png'), fullPage: true });
    const chart = decodePng(await page.locator('#cache-chart').screenshot({ path: path.join(dir, 'cache-chart.png') }));
    const census = colourCensus(chart, ['#8aa0c8', '#2fa57a']);
    assert.ok(census.counts[0] > 200, `fresh-input bars: ${census.counts[0]} pixels`);
    assert.ok(census.counts[1] > 200, `cached bars: ${census.counts[1]} pixels`);
    const whole = colourCensus(decodePng(fs.readFileSync(path.join(dir, 'overview-with-traffic.png'))), []);
    assert.ok(whole.distinct > 50, `the overview has ${whole.distinct} colours`);
  });
});

test('protected values edited on the page persist and govern the next request', { skip }, async () => {
  await withDaemon({ protect: true }, async ({ upstream, daemon, page }) => {
    const name = 'Zorblax Quintavius';
    const settingsFile = path.join(daemon.stateDir, 'settings.json');
    const onDisk = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8')).user_values || [];
    let n = 0;
    // A new conversation each time, so nothing is carried over from the last.
    const sendsInClear = async () => {
      n += 1;
      const r = await post(`${daemon.anthropicUrl}/v1/messages`, { model: 'claude-sonnet-4-5-20250929', max_tokens: 64,
        messages: [{ role: 'user', content: `Letter ${n}: please write to ${name} about the invoice.` }] });
      assert.equal(r.status, 200, r.text);
      assert.ok(r.text.includes(name), `the answer reaches the client with the real value: ${r.text}`);
      return upstream.received[upstream.received.length - 1].body.includes(name);
    };
    const openEditor = async () => {
      await page.goto(`${daemon.controlUrl}/#settings`);
      await eventually(() => page.textContent('#values-list'), (t) => t !== 'Loading…', { what: 'settings loaded' });
    };
    const save = async () => {
      await page.click('#save-button');
      await eventually(() => page.textContent('#settings-note'), (t) => t === 'saved — applies to the next request',
        { what: 'saved note' });
    };

    await openEditor();
    assert.match(await page.textContent('#values-list'), /^Nothing listed yet\./);
    assert.equal(await sendsInClear(), true, 'nothing is protected yet');

    // Add.
    await page.fill('#add-value', name);
    await page.fill('#add-label', 'client');
    await page.click('#add-button');
    await save();
    assert.deepEqual(onDisk().map((v) => [v.value, v.label, v.enabled]), [[name, 'client', true]]);
    await openEditor();
    assert.deepEqual(await page.locator('ul.values .v').allTextContents(), [name]);
    assert.equal(await sendsInClear(), false, 'an added value is replaced before it leaves');

    // Disable.
    await page.uncheck('ul.values input[type=checkbox]');
    await save();
    assert.deepEqual(onDisk().map((v) => [v.value, v.enabled]), [[name, false]]);
    await openEditor();
    assert.equal(await page.isChecked('ul.values input[type=checkbox]'), false);
    assert.equal(await sendsInClear(), true, 'a disabled value passes unchanged');

    // Enable again, then remove.
    await page.check('ul.values input[type=checkbox]');
    await save();
    assert.equal(await sendsInClear(), false);
    await page.click('ul.values button:text-is("Delete")');
    await save();
    assert.deepEqual(onDisk(), []);
    await openEditor();
    assert.match(await page.textContent('#values-list'), /^Nothing listed yet\./);
    assert.equal(await sendsInClear(), true, 'a removed value passes unchanged');

    // The overview counts the replacements under the name of the view that
    // lists the values.
    await page.goto(`${daemon.controlUrl}/`);
    const o = await eventually(() => readOverview(page), (x) => x.entityChart.length > 0,
      { what: 'the entity chart' });
    assert.deepEqual(o.entityChart.map((r) => r.label), ['Protected values']);
  });
});

test('unticking the built-in pattern detectors lets an address through and says so; ticking protects it again', { skip }, async () => {
  await withDaemon({ protect: true }, async ({ upstream, daemon, page }) => {
    const email = 'jane.doe@example.com';
    let n = 0;
    // A new conversation each time, so nothing is carried over from the last.
    const addressGoesOut = async () => {
      n += 1;
      const r = await post(`${daemon.anthropicUrl}/v1/messages`, { model: 'claude-sonnet-4-5-20250929', max_tokens: 64,
        messages: [{ role: 'user', content: `Note ${n}: please write to ${email} today.` }] });
      assert.equal(r.status, 200, r.text);
      assert.ok(r.text.includes(email), `the client reads the real address: ${r.text}`);
      return upstream.received[upstream.received.length - 1].body.includes(email);
    };
    const savePatterns = async (on) => {
      await page.goto(`${daemon.controlUrl}/`);
      await page.click('#tab-settings');
      await eventually(() => page.textContent('#values-list'), (t) => t !== 'Loading…', { what: 'settings loaded' });
      assert.equal(await page.isChecked('#patterns-box'), !on);
      if (on) await page.check('#patterns-box');
      else await page.uncheck('#patterns-box');
      await page.click('#save-button');
      await eventually(() => page.textContent('#settings-note'), (t) => t === 'saved — applies to the next request',
        { what: 'saved note' });
      await page.click('#tab-overview');
      return eventually(() => readOverview(page), (x) => x.connection === 'connected' && (x.patternsChip === null) === on,
        { timeout: POLL_MS + SLACK_MS, what: 'the overview after saving' });
    };

    assert.equal(await addressGoesOut(), false, 'the rules protect by default');
    let o = await savePatterns(false);
    assert.equal(o.patternsChip, 'patterns off');
    assert.match(o.subtitle, / The built-in pattern detectors \(email, IBAN, card, phone, IP\) are turned off: /);
    assert.equal(await addressGoesOut(), true, 'unticked, the address goes out as written');
    const status = await (await fetch(`${daemon.controlUrl}/v1/status`,
      { headers: { Authorization: `Bearer ${daemon.token()}` } })).json();
    assert.equal(status.patterns_enabled, false);

    o = await savePatterns(true);
    assert.equal(o.patternsChip, null);
    assert.equal(await addressGoesOut(), false, 'ticked again, the address is replaced');
  });
});

test('an exchange the provider never answered shows as failed, with the reason', { skip }, async () => {
  // Nothing listens on port 1: every request ends in the daemon's own 502.
  await withDaemon({ upstreamUrl: 'http://127.0.0.1:1' }, async ({ daemon, page }) => {
    const r = await post(`${daemon.anthropicUrl}/v1/messages`, { model: 'claude-sonnet-4-5-20250929', max_tokens: 64,
      messages: [{ role: 'user', content: 'anyone there?' }] });
    assert.equal(r.status, 502, r.text);
    await page.goto(`${daemon.controlUrl}/`);
    const o = await eventually(() => readOverview(page), (x) => x.activity.length === 1, { what: 'the failed turn' });
    const [row] = o.activity;
    assert.deepEqual(row.map((c) => c.text).slice(0, 2), ['anthropic-client', 'claude-sonnet-4-5-20250929']);
    assert.equal(row.length, 3, 'one cell for the failure instead of four usage dashes');
    assert.match(row[2].text, /^failed 502 velmora: could not reach 127\.0\.0\.1:1: /);
    assert.equal(row[2].title, 'failed 502: ' + row[2].text.slice('failed 502 '.length));
    // Counted as a failure, not as an answer that came without token counts.
    const s = await stats(daemon);
    assert.deepEqual([s.requests, s.requests_with_unavailable_usage, s.failed_requests], [1, 0, 1]);
    assert.deepEqual(o.unseen[1], { text: '0 no token counts reported by the provider', dot: 'good' });
  });
});

test('a stream the provider ended with its error event shows as failed, counted as failed', { skip }, async () => {
  await withDaemon({}, async ({ upstream, daemon, page }) => {
    upstream.plan.push({ overloaded: true });
    const r = await post(`${daemon.anthropicUrl}/v1/messages`, { model: 'claude-sonnet-4-5-20250929', max_tokens: 64,
      stream: true, messages: [{ role: 'user', content: 'a long question' }] });
    // The client was sent a 200 and the stream as the provider sent it.
    assert.equal(r.status, 200, r.text);
    assert.match(r.text, /event: error\ndata: \{"type":"error","error":\{"type":"overloaded_error","message":"Overloaded"\}\}/);
    await page.goto(`${daemon.controlUrl}/`);
    const o = await eventually(() => readOverview(page), (x) => x.activity.length === 1, { what: 'the failed turn' });
    assert.deepEqual(o.activity[0].map((c) => c.text), ['anthropic-client', 'claude-sonnet-4-5-20250929', 'failed Overloaded']);
    assert.equal(o.activity[0][2].title, 'failed: Overloaded');
    const s = await stats(daemon);
    assert.deepEqual([s.requests, s.requests_with_unavailable_usage, s.failed_requests], [1, 0, 1]);
  });
});

test("a provider's error answer shows its status and message, counted as failed", { skip }, async () => {
  await withDaemon({}, async ({ upstream, daemon, page }) => {
    // Without /v1 the provider knows no such path.
    const r = await post(`${daemon.openaiUrl}/chat/completions`, { model: 'gpt-4o',
      messages: [{ role: 'user', content: 'hello' }] });
    assert.equal(r.status, 404, r.text);
    assert.equal(upstream.received[0].path, '/chat/completions');
    await page.goto(`${daemon.controlUrl}/`);
    const o = await eventually(() => readOverview(page), (x) => x.activity.length === 1, { what: 'the failed turn' });
    assert.deepEqual(o.activity[0].map((c) => c.text), ['openai-client', 'gpt-4o', 'failed 404 not_found']);
    assert.equal(o.tiles['Requests'].sub, 'all time');
    assert.deepEqual(o.unseen[1], { text: '0 no token counts reported by the provider', dot: 'good' });
    const s = await stats(daemon);
    assert.deepEqual([s.requests, s.requests_with_unavailable_usage, s.failed_requests], [1, 0, 1]);
  });
});

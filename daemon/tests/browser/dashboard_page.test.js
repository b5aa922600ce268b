'use strict';
// The page against a stand-in control API with canned documents: what the
// user sees for given numbers, markup in traffic, the refresh rhythm and the
// protected-values editor.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { openBrowser, eventually, readOverview } = require('./support/browser');
const { startFakeControlApi } = require('./support/fake_control_api');

async function withPage(options, body) {
  const api = await startFakeControlApi(options);
  const browser = await openBrowser();
  try {
    await body({ api, page: browser.page, browser });
    assert.deepEqual(browser.offsite, [], 'the page asked for something beyond 127.0.0.1');
    assert.deepEqual(browser.pageErrors, [], 'script errors on the page');
  } finally {
    await browser.close();
    await api.close();
  }
}

function turn(fields) {
  return Object.assign({ app: 'anthropic-client', model: '', protocol: 'anthropic.messages', input_fresh: null,
    cache_read: null, output: null, cost_micros: 0, cache_savings_micros: 0, cost_complete: false, duration_ms: 5,
    started_at_ms: 1767225600000, tool_calls: 0, ttft_ms: null, unprotected: false }, fields);
}

const connected = (o) => o.connection === 'connected';

test('the overview shows totals, cache share, charts and activity as the documents give them', async () => {
  await withPage({}, async ({ api, page, browser }) => {
    // One OpenAI turn of 1,000 input tokens, 800 of them from cache: the
    // statistics count 200 fresh, and the page must not add the 800 twice.
    Object.assign(api.docs['/v1/stats'], { requests: 3, input_tokens: 200, cache_read_tokens: 800,
      output_tokens: 1234, cost_micros: 9999, cache_savings_micros: 10000, tool_calls: 3,
      requests_with_unavailable_usage: 1, unprotected_requests: 0 });
    api.docs['/v1/turns'].turns = [
      turn({ app: 'openai-client', model: 'gpt-4o-2024-08-06', protocol: 'openai.chat', input_fresh: 200,
        cache_read: 800, output: 34, cost_micros: 1234, cost_complete: true, tool_calls: 3 }),
      turn({ model: 'claude-sonnet-4-5-20250929', input_fresh: 300, cache_read: 0, output: 1200,
        cost_micros: 8765, cost_complete: true }),
      turn({ app: 'openai-client', protocol: 'openai.chat' }),
    ];
    api.docs['/v1/stats/breakdown'].by_model = [
      { key: 'gpt-4o-2024-08-06', requests: 2, cost_micros: 1234, input_tokens: 200, output_tokens: 34, cache_read_tokens: 800 },
      { key: '', requests: 1, cost_micros: 0, input_tokens: 0, output_tokens: 0, cache_read_tokens: 0 },
    ];

    await page.goto(api.url + '/');
    const o = await eventually(() => readOverview(page), connected, { what: 'connected overview' });

    assert.equal(o.mode, 'monitor');
    assert.equal(o.subtitle, 'Traffic is forwarded unchanged. Nothing is rewritten in monitor mode.');
    assert.equal(o.note, 'Costs are an estimate at published API list prices as of 2026-01-15. ' +
      'Your traffic used your own subscription or key — this is what it would have cost on the API.');
    assert.equal(o.cost, '$0.0100', 'under one cent: four decimals');
    assert.equal(o.saved, '$0.01', 'one cent and above: two decimals');
    assert.equal(o.share, '80%');
    assert.deepEqual(o.tiles, {
      'Requests': { value: '3', sub: '1 without usage data' },
      'Input tokens': { value: '1K', sub: '800 from cache' },
      'Output tokens': { value: '1.2K', sub: 'generated' },
      'Tool calls': { value: '3', sub: 'executed by your client' },
    });
    assert.equal(o.protection, null, 'monitor mode with nothing protected hides the protection tiles');
    assert.equal(o.entityCardShown, false);

    // The turn without token counts is left out of the cache chart.
    assert.deepEqual(o.cacheChart.map((r) => [r.label, r.value]), [['4o', '80% cached'], ['sonnet-4-5', '0% cached']]);
    const [openai, anthropic] = o.cacheChart;
    assert.deepEqual(openai.parts.map((p) => p.cls), ['part fresh', 'part cached']);
    assert.ok(Math.abs(openai.parts[1].width / openai.parts[0].width - 4) < 0.05, 'cached part four times the fresh one');
    assert.deepEqual(anthropic.parts.map((p) => p.cls), ['part fresh'], 'a zero part is not drawn');
    assert.ok(Math.abs(anthropic.parts[0].width / (openai.parts[0].width + openai.parts[1].width) - 0.3) < 0.02);

    assert.deepEqual(o.modelChart.map((r) => [r.label, r.value]), [['gpt-4o-2024-08-06', '2'], ['unknown', '1']]);
    await page.hover('#model-chart .row:first-child .part');
    assert.equal(await page.textContent('#tip'),
      'gpt-4o-2024-08-06' + '2 requests' + '200 input tokens' + '34 output tokens');

    assert.deepEqual(o.activity.map((r) => r.map((c) => c.text)), [
      ['openai-client', 'gpt-4o-2024-08-06', '200', '34', '3', '$0.0012'],
      ['anthropic-client', 'claude-sonnet-4-5-20250929', '300', '1,200', '—', '$0.0088'],
      ['openai-client', 'unknown', '—', '—', '—', '—'],
    ]);
    assert.equal(o.activity[2][5].title, 'the provider sent no usage');
    // Monitor mode protects nothing, and says so rather than a green zero.
    assert.deepEqual(o.unseen, [
      { text: 'monitor mode: requests are forwarded as sent, monitored but not protected', dot: 'warn' },
      { text: '1 no token counts reported by the provider', dot: 'warn' },
    ]);
    assert.deepEqual(browser.consoleErrors, []);
  });
});

test('every model has its share: past six, the rest is one row that sums them', async () => {
  await withPage({}, async ({ api, page }) => {
    api.docs['/v1/stats/breakdown'].by_model = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((m, i) => (
      { key: 'model-' + m, requests: 10 - i, cost_micros: 0, input_tokens: 100, output_tokens: 10, cache_read_tokens: 0 }));
    await page.goto(api.url + '/');
    const o = await eventually(() => readOverview(page), connected, { what: 'connected overview' });
    assert.deepEqual(o.modelChart.map((r) => [r.label, r.value]), [['model-a', '10'], ['model-b', '9'],
      ['model-c', '8'], ['model-d', '7'], ['model-e', '6'], ['other (2 models)', '9']]);
    const total = o.modelChart.reduce((sum, r) => sum + Number(r.value), 0);
    assert.equal(total, 49, 'the rows add up to every request');

    // Six models need no such row.
    api.docs['/v1/stats/breakdown'].by_model.pop();
    await page.reload();
    const six = await eventually(() => readOverview(page), (x) => connected(x) && x.modelChart.length === 6,
      { what: 'six models' });
    assert.equal(six.modelChart[5].label, 'model-f');
  });
});

test('refused and failed exchanges show their state and reason, not missing usage', async () => {
  await withPage({}, async ({ api, page }) => {
    // The daemon counts refused and failed requests apart from answers
    // without counts: here one of those.
    Object.assign(api.docs['/v1/stats'], { requests: 5, blocked_requests: 1, failed_requests: 3,
      requests_with_unavailable_usage: 1 });
    api.docs['/v1/turns'].turns = [
      turn({ blocked: true, status: 400, reason: 'detection unavailable' }),
      turn({ app: 'openai-client', model: 'gpt-4o', status: 404, ttft_ms: 9,
        error_message: 'Invalid URL (POST /chat/completions)' }),
      turn({ model: 'claude-sonnet-4-5', status: 502, error_message: 'velmora: could not reach api.anthropic.com: timed out',
        reason: 'no adapter for this protocol yet', unprotected: true }),
      // Written before turns kept their status: unanswered, with the reason.
      turn({ app: 'openai-client', model: 'gpt-4o', reason: 'velmora: could not reach api.openai.com: timed out' }),
      // Answered, degraded and without counts: an ordinary row.
      turn({ ttft_ms: 40, status: 200, reason: 'no adapter for this protocol yet', unprotected: true }),
      // A stream sent as a 200 that the provider ended with its error event,
      // tokens counted before it: failed all the same.
      turn({ app: 'anthropic-client', model: 'claude-sonnet-4-5', ttft_ms: 30, status: 200, input_fresh: 12,
        output: 1, cost_complete: true, cost_micros: 51, error_message: 'Overloaded' }),
    ];
    await page.goto(api.url + '/');
    const o = await eventually(() => readOverview(page), connected, { what: 'connected overview' });
    assert.deepEqual(o.activity.map((r) => r.map((c) => c.text)), [
      ['anthropic-client', 'unknown', 'refused detection unavailable'],
      ['openai-client', 'gpt-4o', 'failed 404 Invalid URL (POST /chat/completions)'],
      ['anthropic-client', 'claude-sonnet-4-5', 'failed 502 velmora: could not reach api.anthropic.com: timed out'],
      ['openai-client', 'gpt-4o', 'failed velmora: could not reach api.openai.com: timed out'],
      ['anthropic-client', 'unknown', '—', '—', '—', '—'],
      ['anthropic-client', 'claude-sonnet-4-5', 'failed Overloaded'],
    ]);
    assert.equal(o.activity[5][2].title, 'failed: Overloaded');
    assert.equal(o.activity[0][2].title, 'refused: detection unavailable');
    assert.equal(o.activity[1][2].title, 'failed 404: Invalid URL (POST /chat/completions)');
    assert.equal(o.unseen[1].text, '1 no token counts reported by the provider');
    assert.equal(o.tiles['Requests'].sub, '1 without usage data');
  });
});

test('totals that leave turns or records out say how many', async () => {
  await withPage({}, async ({ api, page }) => {
    Object.assign(api.docs['/v1/stats'], { requests: 9, cost_micros: 5000, unpriced_requests: 3,
      records_waiting: 2, records_dropped: 4 });
    await page.goto(api.url + '/');
    const o = await eventually(() => readOverview(page), connected, { what: 'connected overview' });
    assert.deepEqual(o.unseen.slice(-3).map((u) => [u.text, u.dot]), [
      ['3 without a list price, left out of the cost', 'warn'],
      ['2 records waiting for the database', 'warn'],
      ['4 records lost: the database refused them past the limit', 'crit'],
    ]);
    // Nothing left out: nothing said.
    Object.assign(api.docs['/v1/stats'], { unpriced_requests: 0, records_waiting: 0, records_dropped: 0 });
    await eventually(() => readOverview(page), (r) => r.unseen.length === 2, { what: 'the notes gone' });
  });
});

test('text from traffic and settings is shown as text and never runs', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  await withPage({}, async ({ api, page }) => {
    api.docs['/v1/status'].mode = 'protect';
    api.docs['/v1/stats'].entities_protected = 1;
    api.docs['/v1/turns'].turns = [turn({ app: `app ${evil}`, model: `model ${evil}`, input_fresh: 5, cache_read: 5 })];
    api.docs['/v1/stats/breakdown'].by_model = [{ key: `model ${evil}`, requests: 1, cost_micros: 0, input_tokens: 5, output_tokens: 0, cache_read_tokens: 5 }];
    api.docs['/v1/stats/breakdown'].by_entity_type = [{ key: `type ${evil}`, count: 1 }];
    api.docs['/v1/settings'].user_values = [{ id: 'uv-1', value: `value ${evil}`, label: `label ${evil}`, replacement: `repl ${evil}`, enabled: true }];

    await page.goto(api.url + '/');
    const o = await eventually(() => readOverview(page), connected, { what: 'connected overview' });
    assert.equal(o.activity[0][0].text, `app ${evil}`);
    assert.equal(o.activity[0][1].text, `model ${evil}`);
    assert.equal(o.modelChart[0].label, `model ${evil}`);
    assert.equal(o.entityChart[0].label, `type ${evil}`);
    await page.hover('#cache-chart .part.cached');
    assert.equal(await page.textContent('#tip'), 'Served from cache' + '5 tokens' + `model ${evil}`);

    await page.click('#tab-settings');
    await page.waitForSelector('ul.values li');
    assert.equal(await page.textContent('ul.values .v'), `value ${evil}`);
    assert.equal(await page.textContent('ul.values .meta'), `label ${evil} · → repl ${evil}`);
    await page.click('ul.values button:text-is("Edit")');
    assert.equal(await page.inputValue('ul.values li.editing input >> nth=0'), `value ${evil}`);

    // Give any injected handler the chance to run before looking.
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.locator('script').count(), 2, 'the token script and the page\'s own');
  });
});

test('protection tiles follow the mode and what was protected; unknown entity codes show as given', async () => {
  await withPage({}, async ({ api, page }) => {
    await page.clock.install();
    api.docs['/v1/status'] = { mode: 'protect', detector: 'remote' };
    Object.assign(api.docs['/v1/stats'], { entities_protected: 0, pseudonyms_restored: 2, blocked_requests: 1 });
    api.docs['/v1/stats/breakdown'].by_entity_type = [
      { key: 'EMAIL', count: 9 }, { key: 'CUSTOM', count: 4 }, { key: 'ZIP_CODE', count: 3 }, { key: '', count: 1 }];
    await page.goto(api.url + '/');
    let o = await eventually(() => readOverview(page), connected, { what: 'connected overview' });
    assert.equal(o.subtitle, 'Personal data is replaced before your request leaves this machine and restored in the response. ' +
      'Your text is sent to the Velmora service to be analysed, so it reaches two companies instead of one. ' +
      'The mapping between real values and pseudonyms never leaves this computer.');
    assert.equal(o.note, 'Costs are an estimate at published API list prices.', 'no date without prices_as_of');
    assert.deepEqual(o.protection, {
      'Replacements applied': { value: '0', sub: 'occurrences replaced, every request counted' },
      'Pseudonyms restored': { value: '2', sub: 'back to real values for you' },
      'Requests blocked': { value: '1', sub: 'refused, never sent' },
      'Degraded detections': { value: '0', sub: 'fell back to local patterns' },
    });
    assert.deepEqual(o.entityChart.map((r) => [r.label, r.value]),
      [['Email addresses', '9'], ['Protected values', '4'], ['ZIP_CODE', '3'], ['unknown', '1']]);
    // In protect mode nothing let through unprotected is good news.
    assert.deepEqual(o.unseen[0], { text: '0 forwarded without protection', dot: 'good' });
    assert.ok(o.entityChart[3].parts[0].width >= 2);

    // Local detector: the other protect text.
    api.docs['/v1/status'] = { mode: 'protect', detector: 'local' };
    await page.clock.runFor(3000);
    o = await eventually(() => readOverview(page), (x) => x.subtitle.includes('analysed on this device'));
    assert.equal(o.subtitle, 'Personal data is replaced before your request leaves this machine and restored in the response. ' +
      'Your text is analysed on this device and the mapping never leaves this computer.');

    // Monitor mode now, but entities protected by an earlier run: still shown.
    api.docs['/v1/status'] = { mode: 'monitor', detector: 'local' };
    api.docs['/v1/stats'].entities_protected = 4;
    await page.clock.runFor(3000);
    o = await eventually(() => readOverview(page), (x) => x.mode === 'monitor');
    assert.equal(o.protection['Replacements applied'].value, '4');
    assert.equal(o.entityCardShown, true);

    api.docs['/v1/stats'].entities_protected = 0;
    api.docs['/v1/stats'].unprotected_requests = 2;
    await page.clock.runFor(3000);
    o = await eventually(() => readOverview(page), (x) => x.protection === null);
    assert.equal(o.entityCardShown, false);
    // What an earlier run in protect mode let through still shows.
    assert.deepEqual(o.unseen.slice(0, 2), [
      { text: 'monitor mode: requests are forwarded as sent, monitored but not protected', dot: 'warn' },
      { text: '2 forwarded without protection', dot: 'crit' },
    ]);
  });
});

test('pattern detectors turned off in the settings show in protect mode, and only there', async () => {
  await withPage({}, async ({ api, page }) => {
    await page.clock.install();
    api.docs['/v1/status'] = { mode: 'protect', detector: 'local', patterns_enabled: false };
    await page.goto(api.url + '/');
    let o = await eventually(() => readOverview(page), connected, { what: 'connected overview' });
    assert.equal(o.patternsChip, 'patterns off');
    assert.equal(o.subtitle, 'Personal data is replaced before your request leaves this machine and restored in the response. ' +
      'Your text is analysed on this device and the mapping never leaves this computer. ' +
      'The built-in pattern detectors (email, IBAN, card, phone, IP) are turned off: such values go out as they are ' +
      'unless you list them under Protected values.');

    api.docs['/v1/status'].patterns_enabled = true;
    await page.clock.runFor(3000);
    o = await eventually(() => readOverview(page), (x) => x.patternsChip === null, { what: 'chip gone' });
    assert.ok(o.subtitle.endsWith('the mapping never leaves this computer.'), o.subtitle);

    // Monitor mode runs no detector: the switch changes nothing there.
    api.docs['/v1/status'] = { mode: 'monitor', detector: 'local', patterns_enabled: false };
    await page.clock.runFor(3000);
    o = await eventually(() => readOverview(page), (x) => x.mode === 'monitor', { what: 'monitor mode' });
    assert.equal(o.patternsChip, null);
    assert.equal(o.subtitle, 'Traffic is forwarded unchanged. Nothing is rewritten in monitor mode.');
  });
});

test('a page without its token shows the connector as unreachable', async () => {
  await withPage({ withToken: false }, async ({ api, page }) => {
    await page.goto(api.url + '/');
    const o = await eventually(() => readOverview(page), (x) => x.connection === 'disconnected');
    assert.match(o.subtitle, /^Cannot reach the connector: \/v1\/(stats|turns|stats\/breakdown|status) → 401$/);
    assert.equal(o.subtitleIsError, true);
    assert.equal(o.share, '—');
    const auth = api.requests.filter((r) => r.path.startsWith('/v1/')).map((r) => r.authorization);
    // "Bearer " with the empty token; fetch trims the trailing space off the header.
    assert.ok(auth.length >= 4 && auth.every((a) => a === 'Bearer'), JSON.stringify(auth));
  });
});

test('refreshes every 3 s on the overview only, and on every resize', async () => {
  await withPage({}, async ({ api, page }) => {
    await page.clock.install();
    await page.goto(api.url + '/');
    await eventually(() => readOverview(page), connected);
    const calls = () => api.count('/v1/stats');
    assert.equal(calls(), 1);
    // The page asks for exactly the four documents, without parameters.
    assert.deepEqual(api.requests.filter((r) => r.path.startsWith('/v1/')).map((r) => r.path + r.query).sort(),
      ['/v1/stats', '/v1/stats/breakdown', '/v1/status', '/v1/turns']);

    await page.clock.runFor(3000);
    await eventually(calls, (n) => n === 2, { what: 'second refresh' });

    await page.click('#tab-settings');
    await eventually(() => api.count('/v1/settings'), (n) => n === 1, { what: 'settings load' });
    await page.clock.runFor(9000);
    await page.waitForTimeout(200);
    assert.equal(calls(), 2, 'no refresh while the other view is shown');

    await page.setViewportSize({ width: 900, height: 800 });
    await eventually(calls, (n) => n === 3, { what: 'refresh on resize' });

    await page.click('#tab-overview');
    await page.clock.runFor(3000);
    await eventually(calls, (n) => n === 4, { what: 'refresh resumed' });
    await page.click('#tab-settings');
    await page.waitForTimeout(200);
    assert.equal(api.count('/v1/settings'), 1, 'the settings are loaded once');
  });
});

test('the editor adds, edits, disables and deletes values and saves them only on request', async () => {
  await withPage({}, async ({ api, page }) => {
    api.docs['/v1/settings'] = { backend_patterns_enabled: true, owner: 'local', writable: true,
      user_values: [{ id: 'uv-1', value: 'Jane Doe', label: 'me', replacement: 'Alex Roe', enabled: true }] };
    await page.goto(api.url + '/#settings');
    await page.waitForSelector('ul.values li');
    assert.equal(await page.isVisible('#view-overview'), false, '#settings opens the editor at load');
    assert.equal(await page.textContent('ul.values .meta'), 'me · → Alex Roe');

    // Enter adds; an empty value does nothing.
    await page.fill('#add-value', '   ');
    await page.press('#add-value', 'Enter');
    await page.fill('#add-value', '  Acme Widgets ');
    await page.fill('#add-label', ' employer ');
    await page.press('#add-label', 'Enter');
    assert.equal(await page.inputValue('#add-value'), '');
    assert.deepEqual(await page.locator('ul.values .v').allTextContents(), ['Jane Doe', 'Acme Widgets']);
    assert.equal(await page.textContent('#settings-note'), 'unsaved changes');

    await page.click('ul.values li:nth-child(2) button:text-is("Edit")');
    await page.fill('ul.values li.editing input >> nth=0', 'Acme Widgets Ltd');
    await page.click('ul.values li.editing button:text-is("Save")');
    await page.uncheck('ul.values li:nth-child(1) input[type=checkbox]');
    assert.equal(await page.getAttribute('ul.values li:nth-child(1)', 'class'), 'off');
    await page.uncheck('#patterns-box');
    assert.equal(api.puts.length, 0, 'nothing is saved before "Save changes"');

    await page.click('#save-button');
    await eventually(() => page.textContent('#settings-note'), (t) => t === 'saved — applies to the next request');
    assert.equal(api.puts.length, 1);
    const put = api.puts[0];
    assert.equal(put.contentType, 'application/json');
    assert.equal(put.doc.backend_patterns_enabled, false);
    assert.equal(put.doc.user_values.length, 2);
    assert.deepEqual(put.doc.user_values[0], { id: 'uv-1', value: 'Jane Doe', label: 'me', replacement: 'Alex Roe', enabled: false });
    const added = put.doc.user_values[1];
    assert.match(added.id, /^uv-[0-9a-z]{8}$/);
    assert.deepEqual({ ...added, id: 'x' }, { id: 'x', value: 'Acme Widgets Ltd', label: 'employer', replacement: '', enabled: true });

    // A failed save says why, keeps the edits and lets the user try again.
    await page.click('ul.values li:nth-child(1) button:text-is("Delete")');
    api.onPut = () => [500, { error: 'settings_write_failed' }];
    await page.click('#save-button');
    await eventually(() => page.textContent('#settings-note'), (t) => t === 'could not save: HTTP 500');
    assert.equal(await page.getAttribute('#settings-note', 'class'), 'error');
    assert.equal(await page.isEnabled('#save-button'), true);
    assert.deepEqual(await page.locator('ul.values .v').allTextContents(), ['Acme Widgets Ltd']);
  });
});

test('a read-only daemon disables saving; export downloads the values', async () => {
  await withPage({}, async ({ api, page }) => {
    await page.clock.install({ time: new Date('2026-03-04T22:30:00Z') });
    api.docs['/v1/settings'] = { backend_patterns_enabled: false, owner: 'local', writable: false,
      user_values: [{ id: 'uv-1', value: 'Jane Doe', enabled: false }] };
    await page.goto(api.url + '/');
    await page.click('#tab-settings');
    await page.waitForSelector('ul.values li');
    assert.equal(await page.isChecked('#patterns-box'), false);
    assert.equal(await page.isChecked('ul.values input[type=checkbox]'), false);
    assert.equal(await page.isEnabled('#save-button'), false);
    assert.equal(await page.textContent('#settings-note'), 'read-only: this daemon has no settings file');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-button')]);
    assert.equal(download.suggestedFilename(), 'velmora-values-2026-03-04.json');
    const text = fs.readFileSync(await download.path(), 'utf8');
    assert.equal(text, JSON.stringify(api.docs['/v1/settings'], null, 2));
  });
});

test('a settings document that cannot be read is reported in the editor', async () => {
  await withPage({}, async ({ api, page }) => {
    api.failures['/v1/settings'] = 501;
    await page.goto(api.url + '/#settings');
    await eventually(() => page.textContent('#values-list'), (t) => t === 'Settings unavailable: /v1/settings → 501');
  });
});

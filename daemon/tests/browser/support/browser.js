'use strict';
// Debian's Chromium, headless, driven by playwright-core. Nothing is ever
// downloaded: the executable is the system one.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function artifactsDir() {
  const dir = process.env.VELMORA_ARTIFACTS || path.join(os.tmpdir(), 'velmora-browser-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// One browser with an empty profile per test. Requests for anything but
// 127.0.0.1 are refused and remembered, so a test can show that the page
// needs nothing from elsewhere; page errors and console errors (which is
// where policy violations show) are collected too.
async function openBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    locale: 'en-US',
    timezoneId: 'UTC',
    colorScheme: 'light',
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
  });
  const offsite = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1') return route.continue();
    offsite.push(url.href);
    return route.abort();
  });
  const page = context.pages()[0] || (await context.newPage());
  const pageErrors = [];
  const consoleErrors = [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  return {
    context,
    page,
    offsite,
    pageErrors,
    consoleErrors,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Polls `read` until `accept` holds for its value; fails with the last value.
async function eventually(read, accept, { timeout = 5000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await read();
    if (accept(last)) return last;
    if (Date.now() > deadline) {
      throw new Error(`${what} not met within ${timeout} ms; last value: ${JSON.stringify(last)}`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

// What a user reads on the overview, gathered in one pass.
async function readOverview(page) {
  return page.evaluate(() => {
    const text = (el) => (el ? el.textContent.trim() : null);
    const tiles = (id) => {
      const box = document.getElementById(id);
      const out = {};
      if (!box) return out;
      for (const t of box.querySelectorAll('.tile')) {
        out[text(t.querySelector('.name'))] = { value: text(t.querySelector('.value')), sub: text(t.querySelector('.sub')) };
      }
      return out;
    };
    const chart = (id) => [...document.querySelectorAll(`#${id} .row`)].map((r) => ({
      label: text(r.querySelector('.lab')),
      value: text(r.querySelector('.val')),
      parts: [...r.querySelectorAll('.part')].map((p) => ({ cls: p.className, width: p.getBoundingClientRect().width })),
    }));
    const visible = (id) => {
      const el = document.getElementById(id);
      return !!el && !el.hidden && el.getClientRects().length > 0;
    };
    const rows = [...document.querySelectorAll('#activity tbody tr')].map((tr) =>
      [...tr.children].map((td) => ({ text: td.textContent.trim(), title: (td.querySelector('[title]') || {}).title || '' })));
    return {
      connection: text(document.getElementById('conn-chip')),
      mode: text(document.getElementById('mode-chip')),
      patternsChip: visible('patterns-chip') ? text(document.getElementById('patterns-chip')) : null,
      subtitle: text(document.getElementById('subtitle')),
      subtitleIsError: document.getElementById('subtitle').classList.contains('error'),
      cost: text(document.getElementById('sum-cost')),
      saved: text(document.getElementById('sum-saved')),
      share: text(document.getElementById('sum-share')),
      note: text(document.getElementById('cost-note')),
      tiles: tiles('counter-tiles'),
      protection: visible('protection-tiles') ? tiles('protection-tiles') : null,
      entityCardShown: visible('entity-card'),
      cacheChart: chart('cache-chart'),
      cacheEmpty: text(document.querySelector('#cache-chart .empty')),
      modelChart: chart('model-chart'),
      modelEmpty: text(document.querySelector('#model-chart .empty')),
      entityChart: chart('entity-chart'),
      unseen: [...document.querySelectorAll('#unseen .item')].map((i) => ({
        text: [...i.children].map((c) => c.textContent.trim()).filter(Boolean).join(' '),
        dot: i.querySelector('.dot').className.replace('dot ', ''),
      })),
      activity: rows,
      activityEmpty: text(document.querySelector('#activity .empty')),
    };
  });
}

module.exports = { openBrowser, eventually, readOverview, artifactsDir };

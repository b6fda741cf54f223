'use strict';
// The page in both browsers through one driver, puppeteer-core: Debian's
// Chromium over CDP and Firefox ESR over WebDriver BiDi. Each page gets a
// browser context of its own, so its storage starts empty.

const fs = require('node:fs');
const puppeteer = require('puppeteer-core');
const S = require('./support');

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const BROWSERS = [
  ['Chromium', () => puppeteer.launch({
    executablePath: S.CHROMIUM, headless: true, args: S.CHROMIUM_ARGS,
    defaultViewport: { width: 1280, height: 800 },
  })],
  ['Firefox', () => S.launchFirefox()],
];

// Opens url (the service's page by default) in a fresh context, with these
// localStorage entries put in place before the page's script reads them (once
// per tab: a reload sees what the page made of them). The stand-in cameras
// give MJPEG only, so every tile plays through /stream.
// platform: what navigator.platform says.
async function openPage(browser, { storage = {}, width = 1280, height = 800, url = S.PAGE_URL, platform } = {}) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width, height });
  await page.evaluateOnNewDocument(S.hideWebCodecs);
  if (platform !== undefined) {
    await page.evaluateOnNewDocument(p => {
      Object.defineProperty(Navigator.prototype, 'platform', { get: () => p, configurable: true });
    }, platform);
  }
  await page.evaluateOnNewDocument(entries => {
    if (sessionStorage.getItem('seeded-by-test')) return;
    sessionStorage.setItem('seeded-by-test', '1');
    for (const [k, v] of entries) localStorage.setItem(k, v);
  }, Object.entries(storage));
  page.close = () => context.close();
  await page.goto(url);
  return page;
}

function until(page, fn, arg, timeout = 15000) {
  return page.waitForFunction(fn, { timeout, polling: 100 }, arg);
}

function waitForApp(page, timeout) {
  return until(page, () => getComputedStyle(document.getElementById('app')).display === 'block' &&
    getComputedStyle(document.getElementById('installOverlay')).display === 'none', null, timeout);
}

// What each tile shows: 'picture', 'connecting', 'failed: <reason line>', or what it is.
function tileStates(page) {
  return page.$$eval('#grid .cam', tiles => tiles.map(tile => {
    const shown = tile.lastElementChild;
    if (shown.tagName === 'IMG') return shown.naturalWidth > 0 ? 'picture' : 'image without picture';
    if (shown.classList.contains('blank')) return shown.textContent === '연결 중…' ? 'connecting' : 'blank';
    if (shown.classList.contains('error')) {
      return `${shown.querySelector('.error-title').textContent}: ${shown.querySelector('.error-reason').textContent}`;
    }
    return shown.tagName.toLowerCase();
  }));
}

function labels(page) {
  return page.$$eval('#grid .cam .cam-label', ls => ls.map(l => l.textContent));
}

// axe-core's serious and critical findings on the page as it shows now, one
// line each: the rule and the elements.
async function seriousFindings(page) {
  if (!await page.evaluate(() => 'axe' in window)) await page.addScriptTag({ content: AXE });
  return page.evaluate(async () => {
    const { violations } = await window.axe.run(document, { resultTypes: ['violations'] });
    return violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
      .map(v => `${v.id}: ${v.nodes.map(n => n.target.join(' ')).join(', ')}`);
  });
}

module.exports = { BROWSERS, openPage, until, waitForApp, tileStates, labels, seriousFindings };

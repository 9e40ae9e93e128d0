// Pages of other sites against the local server, in a real headless Chromium: a page on
// another origin that fires requests at the control endpoints drives nothing, and a name that
// resolves to the loopback address (DNS rebinding) gets no answer from the game; the game's
// own page still starts a check.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { rm } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';

import { PageServer, chromiumArgs, chromiumPath, fixturePage, makeGame, tempDir, waitUntil } from './harness.mjs';

let browser;
let srv;
let gameDir;
let other;

// A page of another site: on load it fires no-cors requests at the local server's control
// endpoints, as any web page can, and notes when all of them have settled.
function attackerPage(port) {
  return `<!doctype html><meta charset="utf-8"><title>other</title><script>
const target = 'http://127.0.0.1:${port}';
const shots = [];
for (let i = 0; i < 5; i++) {
  shots.push(fetch(target + '/__check', { mode: 'no-cors', cache: 'no-store' }).catch(() => {}));
  shots.push(fetch(target + '/__alive', { mode: 'no-cors', cache: 'no-store', method: 'POST' }).catch(() => {}));
}
Promise.all(shots).then(() => { window.done = true; });
</script>`;
}

before(async () => {
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: [...chromiumArgs, '--host-resolver-rules=MAP evil.example 127.0.0.1'],
  });
  gameDir = await tempDir('tw-browser-game-');
  await makeGame(gameDir, { 'index.html': fixturePage({ title: 'Sites' }) });
  srv = await PageServer.start(gameDir);
  other = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attackerPage(srv.port));
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (other ? other.close(resolve) : resolve()));
  if (srv) await srv.stop();
  if (gameDir) await rm(gameDir, { recursive: true, force: true });
});

describe('other sites', () => {
  it('a page of another site starts no check and keeps nothing alive', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const clock = await srv.lastAlive();
      // localhost and 127.0.0.1 are different sites for the browser.
      await page.goto(`http://localhost:${other.address().port}/`);
      await page.waitForFunction(() => window.done === true, null, { timeout: 30000 });
      assert.equal(await srv.checks(), 0);
      assert.equal(await srv.lastAlive(), clock);
    } finally {
      await context.close();
    }
  });

  it('a name that resolves to the loopback address is refused', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const res = await page.goto(`http://evil.example:${srv.port}/index.html`);
      assert.equal(res.status(), 403);
      assert.equal(await res.text(), '403 forbidden\n');
      const update = await page.goto(`http://evil.example:${srv.port}/__update`);
      assert.equal(update.status(), 403);
    } finally {
      await context.close();
    }
  });

  it("the game's own page still starts a check", async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const before = await srv.checks();
      await page.goto(srv.url);
      const status = await page.evaluate(async () => (await fetch('/__check', { cache: 'no-store' })).status);
      assert.equal(status, 204);
      await waitUntil('the check counted', async () => (await srv.checks()) !== before, { interval: 50 });
      assert.equal(await srv.checks(), before + 1);
    } finally {
      await context.close();
    }
  });
});

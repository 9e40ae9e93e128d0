// The page script in a real headless Chromium, served with the real server, content store and
// status holder (page_server). The script keeps its own timings (a ping every 4 s, polls at
// about 6 s and 20 s), so the cases run side by side in pages of their own, each with its own
// server process, and the whole file takes about as long as its longest case (about 45 s).
import assert from 'node:assert/strict';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';

import {
  PageServer,
  calls,
  chromiumArgs,
  chromiumPath,
  fixturePage,
  makeGame,
  notices,
  openPage,
  settled,
  tempDir,
} from './harness.mjs';

const PING_MS = 4000;
const FIRST_POLL_MS = 6000;
const POLL_MS = 20000;
// Timers never fire early; a busy machine may make them late, so lateness gets room.
const EARLY_MS = 50;
const LATE_MS = 3000;

const CONTENT_MSG = 'Nouvelle version prête : ';
const LAUNCHER_MSG = "L'application a été mise à jour : elle sera active au prochain lancement.";
const CONTENT_BUTTONS = ['Recharger', 'Plus tard'];
const LAUNCHER_BUTTONS = ['OK', 'Plus tard'];

const notice = (text, buttons) => ({ tags: ['span', 'button', 'button'], text, markup: 0, buttons, inBody: true });

const demoDir = process.env.DEMO_DIR;
const artifactDir = resolve(process.env.ARTIFACT_DIR || 'artifacts');

let browser;
const cleanups = [];

before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
});

after(async () => {
  await browser?.close();
  for (const c of cleanups.reverse()) await c();
});

// A fixture game in a temporary folder, removed when the file's cases are over.
async function fixtureGame(pageOptions) {
  const dir = await tempDir('tw-browser-game-');
  cleanups.push(() => rm(dir, { recursive: true, force: true }));
  await makeGame(dir, { 'index.html': fixturePage(pageOptions) });
  return dir;
}

// Waits until a poll of /__update that the page starts after this call has been acted upon, and
// gives the count of polls acted upon then. What the test changed on the server before the call
// is what that poll sees; a poll already under way (a page slow to open on a loaded machine may
// poll before the test's first change) is not the one waited for.
async function nextPoll(page) {
  const started = await page.evaluate(() => window.__probe.calls.filter((c) => c.path === '/__update').length);
  await settled(page, '/__update', started + 1);
  return started + 1;
}

// Runs one case with its own server, browser context and page; everything is released after.
// `startClock` is the server's liveness clock before the page opened.
async function withPage(gameDir, fn, contextOptions = {}) {
  const srv = await PageServer.start(gameDir);
  const context = await browser.newContext(contextOptions);
  let killed = false;
  let passed = false;
  try {
    const startClock = await srv.lastAlive();
    const { page, seen } = await openPage(context, srv.url);
    await fn({ srv, page, seen, startClock, kill: () => { killed = true; return srv.kill(); } });
    passed = true;
  } finally {
    await context.close();
    const end = await srv.stop();
    // Checked only when the case itself passed, so that its own failure is the one reported.
    if (passed && !killed) assert.deepEqual(end, { code: 0, signal: null }, 'page_server ends cleanly');
  }
}

// The notice's look, compared property by property with reference elements styled with the
// declarations that describe it, in the same page (so the page's own style sheet affects both
// alike).
async function assertLook(page) {
  const diffs = await page.evaluate(() => {
    const ref = {
      box:
        'position:fixed;left:14px;top:14px;z-index:2147483647;max-width:min(92vw,420px);display:flex;' +
        'flex-wrap:wrap;gap:10px;align-items:center;padding:10px 14px;border-radius:14px;' +
        'border:2px solid #7fe3ff;background:linear-gradient(#22345a,#142039);color:#e9eef5;' +
        'font-weight:800;font-size:16px;line-height:1.25;font-family:"Baloo 2",Arial,sans-serif;' +
        'box-shadow:0 6px 0 #0d1420,0 10px 30px #000a',
      action:
        'font-weight:800;font-size:16px;font-family:"Baloo 2",Arial,sans-serif;padding:6px 14px;' +
        'border-radius:10px;border:2px solid #0d1420;background:#f0a830;color:#0d1420;cursor:pointer',
      dismiss:
        'font-weight:700;font-size:14px;font-family:Arial,sans-serif;padding:6px 10px;border-radius:10px;' +
        'border:1px solid #7fe3ff55;background:transparent;color:#cfe3ff;cursor:pointer',
    };
    const sides = ['Top', 'Right', 'Bottom', 'Left'];
    const corners = ['TopLeft', 'TopRight', 'BottomRight', 'BottomLeft'];
    const common = [
      ...sides.flatMap((s) => [`padding${s}`, `border${s}Width`, `border${s}Style`, `border${s}Color`]),
      ...corners.map((c) => `border${c}Radius`),
      'backgroundColor', 'backgroundImage', 'color', 'fontWeight', 'fontSize', 'fontFamily',
    ];
    const props = {
      box: [...common, 'position', 'left', 'top', 'zIndex', 'maxWidth', 'display', 'flexWrap', 'rowGap',
        'columnGap', 'alignItems', 'lineHeight', 'boxShadow'],
      action: [...common, 'cursor'],
      dismiss: [...common, 'cursor'],
    };

    const shown = document.querySelector('div[role="status"]');
    const [action, dismiss] = shown.querySelectorAll('button');
    const real = { box: shown, action, dismiss };

    const holder = document.createElement('div');
    holder.style.visibility = 'hidden';
    const box = document.createElement('div');
    box.style.cssText = ref.box;
    const b1 = document.createElement('button');
    b1.style.cssText = ref.action;
    const b2 = document.createElement('button');
    b2.style.cssText = ref.dismiss;
    box.append(document.createElement('span'), b1, b2);
    holder.append(box);
    document.body.append(holder);
    const model = { box, action: b1, dismiss: b2 };

    const out = [];
    for (const part of Object.keys(props)) {
      const want = getComputedStyle(model[part]);
      const got = getComputedStyle(real[part]);
      for (const p of props[part]) {
        if (got[p] !== want[p]) out.push(`${part}.${p}: got ${JSON.stringify(got[p])}, want ${JSON.stringify(want[p])}`);
      }
    }
    holder.remove();
    return out;
  });
  assert.deepEqual(diffs, []);
}

async function screenshot(page, name) {
  await mkdir(artifactDir, { recursive: true });
  const path = join(artifactDir, name);
  await page.screenshot({ path });
  return path;
}

describe('page script', { concurrency: true }, () => {
  it('pings /__alive at once and every 4 s, polls /__update at 6 s and 20 s, and the liveness clock moves', async () => {
    const game = await fixtureGame({ title: 'Timing' });
    // The clock is read before the page opens: a page slow to load (a loaded machine) has sent
    // more than its first ping by the time it has loaded.
    await withPage(game, async ({ srv, page, startClock }) => {
      await settled(page, '/__update', 2);
      await settled(page, '/__alive', 6);
      const seen = await calls(page);
      const nav = await page.evaluate(() => performance.getEntriesByType('navigation')[0].domInteractive);

      const pings = seen.filter((c) => c.path === '/__alive');
      const polls = seen.filter((c) => c.path === '/__update');
      assert.deepEqual(
        seen.filter((c) => c.path !== '/__alive' && c.path !== '/__update'),
        [],
        'the script asks for nothing else',
      );
      for (const p of pings) assert.deepEqual(p.init, { cache: 'no-store', keepalive: true });
      for (const p of polls) assert.deepEqual(p.init, { cache: 'no-store' });

      // The first ping is sent while the page is still being parsed, as the script runs.
      const t0 = pings[0].t;
      assert.ok(t0 < nav, `first ping at ${t0} ms, page interactive at ${nav} ms`);
      const due = (label, got, want) =>
        assert.ok(got >= want - EARLY_MS && got <= want + LATE_MS, `${label} at ${Math.round(got)} ms, due at ${want} ms`);
      pings.forEach((p, i) => due(`ping ${i}`, p.t - t0, i * PING_MS));
      assert.equal(polls.length, 2, 'no poll between 6 s and 20 s');
      due('first poll', polls[0].t - t0, FIRST_POLL_MS);
      due('second poll', polls[1].t - t0, POLL_MS);

      // The server's liveness clock follows the pings: after the ping at 20 s it is at least
      // 20 s past the server's start.
      const endClock = await srv.lastAlive();
      assert.ok(endClock >= startClock + 19, `clock ${startClock} -> ${endClock}`);
      assert.ok(endClock <= Date.now() / 1000 + 1);
    });
  });

  it('shows the content notice as text with its buttons and look; "Recharger" reloads and promotes the pending set', async () => {
    // No game object at all: the game counts as not playing.
    const game = await fixtureGame({ title: 'Fixture v1' });
    const next = join(game, 'next.html');
    await writeFile(next, fixturePage({ title: 'Fixture v2' }));
    const name = 'Été <b>2</b> & <i>co</i>';
    await withPage(game, async ({ srv, page }) => {
      await srv.ready(2, name, next);
      await srv.launcher(5);
      await nextPoll(page);
      assert.deepEqual(await notices(page), [
        notice(CONTENT_MSG + name, CONTENT_BUTTONS),
        notice(LAUNCHER_MSG, LAUNCHER_BUTTONS),
      ]);
      await assertLook(page);

      // "OK" closes the launcher notice and does nothing else.
      await page.getByRole('button', { name: 'OK' }).click();
      assert.deepEqual(await notices(page), [notice(CONTENT_MSG + name, CONTENT_BUTTONS)]);
      assert.ok(await page.evaluate(() => document.body.lastElementChild.matches('div[role="status"]')));

      let s = await srv.status();
      assert.equal(s.contentReady, true);
      assert.equal(s.currentVersion, 1);

      await Promise.all([
        page.waitForEvent('load'),
        page.getByRole('button', { name: 'Recharger' }).click(),
      ]);
      assert.equal(await page.textContent('#title'), 'Fixture v2', 'the promoted set is served');
      s = await srv.status();
      assert.equal(s.contentReady, false);
      assert.equal(s.currentVersion, 2);
      assert.equal(s.contentVersion, 2);

      // The reloaded page starts afresh: the launcher notice is due again, the content one no more.
      await settled(page, '/__update', 1);
      assert.deepEqual(await notices(page), [notice(LAUNCHER_MSG, LAUNCHER_BUTTONS)]);
    });
  });

  it('does not show a notice while window.KW.G.state is "play", and shows it at the first poll after', async () => {
    const game = await fixtureGame({
      title: 'Playing',
      head: "<script>window.KW = { G: { state: 'play' } };</script>",
    });
    await withPage(game, async ({ srv, page }) => {
      await srv.ready(2, 'Deux');
      await srv.launcher(4);
      await nextPoll(page);
      assert.deepEqual(await notices(page), [], 'nothing during a round');

      // The round ends; in the same turn of the page, so that no poll falls between, what the
      // polls so far have shown.
      const shown = await page.evaluate(() => {
        window.KW.G.state = 'over';
        return document.querySelectorAll('div[role="status"]').length;
      });
      assert.equal(shown, 0, 'nothing before the next poll');

      await nextPoll(page);
      assert.deepEqual(await notices(page), [
        notice(CONTENT_MSG + 'Deux', CONTENT_BUTTONS),
        notice(LAUNCHER_MSG, LAUNCHER_BUTTONS),
      ]);
    });
  });

  it('does not show a dismissed notice again for the same version, but does for a higher one', async () => {
    // A game object without a state: the game counts as not playing.
    const game = await fixtureGame({ title: 'Dismiss', head: '<script>window.KW = {};</script>' });
    await withPage(game, async ({ srv, page }) => {
      await srv.ready(2, 'Deux');
      await srv.launcher(7);
      const first = await nextPoll(page);
      assert.deepEqual(await notices(page), [
        notice(CONTENT_MSG + 'Deux', CONTENT_BUTTONS),
        notice(LAUNCHER_MSG, LAUNCHER_BUTTONS),
      ]);
      // The launcher notice lies on top; dismiss it, then the content notice.
      await page.locator('div[role="status"]').nth(1).getByRole('button', { name: 'Plus tard' }).click();
      await page.locator('div[role="status"]').getByRole('button', { name: 'Plus tard' }).click();
      assert.deepEqual(await notices(page), []);

      await settled(page, '/__update', first + 1);
      assert.deepEqual(await notices(page), [], 'same versions: not again');

      // Higher versions; the content set comes without a name this time.
      await srv.ready(3, '');
      await srv.launcher(8);
      await nextPoll(page);
      assert.deepEqual(await notices(page), [
        notice(CONTENT_MSG, CONTENT_BUTTONS),
        notice(LAUNCHER_MSG, LAUNCHER_BUTTONS),
      ]);
    });
  });

  it('shows both notices over the demo game with the launcher notice on top', { skip: !demoDir && 'DEMO_DIR is not set' }, async () => {
    await withPage(
      demoDir,
      async ({ srv, page }) => {
        await srv.ready(2, 'Verdane 2');
        await srv.launcher(2);
        await nextPoll(page);
        assert.equal(await page.evaluate(() => window.KW.G.state), 'menu');
        assert.deepEqual(await notices(page), [
          notice(CONTENT_MSG + 'Verdane 2', CONTENT_BUTTONS),
          notice(LAUNCHER_MSG, LAUNCHER_BUTTONS),
        ]);
        await assertLook(page);

        // Both boxes start at the same corner; at a point inside both, the launcher notice is hit.
        const top = await page.evaluate(() => {
          const [c, l] = [...document.querySelectorAll('div[role="status"]')].map((d) => d.getBoundingClientRect());
          const x = (Math.max(c.left, l.left) + Math.min(c.right, l.right)) / 2;
          const y = (Math.max(c.top, l.top) + Math.min(c.bottom, l.bottom)) / 2;
          const hit = document.elementFromPoint(x, y).closest('div[role="status"]');
          return { corners: [c.left, c.top, l.left, l.top], hit: hit && hit.querySelector('span').textContent };
        });
        assert.deepEqual(top, { corners: [14, 14, 14, 14], hit: LAUNCHER_MSG });
        const both = await screenshot(page, 'notices-over-demo.png');

        // "OK" only closes the launcher notice: no reload, the content notice stays.
        await page.evaluate(() => { window.__sameDocument = true; });
        await page.getByRole('button', { name: 'OK' }).click();
        assert.deepEqual(await notices(page), [notice(CONTENT_MSG + 'Verdane 2', CONTENT_BUTTONS)]);
        assert.equal(await page.evaluate(() => window.__sameDocument), true);
        const one = await screenshot(page, 'content-notice-over-demo.png');
        process.stdout.write(`# screenshots: ${both} ${one}\n`);
      },
      { viewport: { width: 1280, height: 780 } },
    );
  });

  it('raises no error in the page when the launcher is gone', async () => {
    const game = await fixtureGame({ title: 'Gone' });
    await withPage(game, async ({ page, seen, kill }) => {
      await settled(page, '/__alive', 1);
      await kill();
      await settled(page, '/__update', 2);
      await settled(page, '/__alive', 6);

      assert.deepEqual(await notices(page), []);
      assert.deepEqual(seen.pageErrors, []);
      assert.deepEqual(await page.evaluate(() => window.__probe.errors), []);
      // Chromium itself logs each refused request ("Failed to load resource"); nothing else may
      // reach the console.
      const other = seen.console.filter(
        (m) =>
          !(
            m.type === 'error' &&
            m.text.startsWith('Failed to load resource: net::') &&
            ['/__alive', '/__update'].includes(new URL(m.url).pathname)
          ),
      );
      assert.deepEqual(other, []);
    });
  });

  it('says goodbye when the page goes away, reloaded or closed', async () => {
    const game = await fixtureGame({ title: 'Goodbye' });
    // The goodbye arrives on a connection of its own, soon after the page went away.
    const goodbye = async (srv) => {
      for (let i = 0; i < 100; i++) {
        const gone = await srv.lastGone();
        if (gone > 0) return gone;
        await new Promise((r) => setTimeout(r, 50));
      }
      return 0;
    };
    await withPage(game, async ({ srv, page }) => {
      await settled(page, '/__alive', 1);
      assert.equal(await srv.lastGone(), 0);

      await page.reload();
      const reloaded = await goodbye(srv);
      assert.ok(reloaded > 0, 'a goodbye on reload');
      await settled(page, '/__alive', 1);  // the new page pings at once
      assert.ok((await srv.lastAlive()) >= reloaded);

      await page.close();
      assert.ok((await goodbye(srv)) > 0, 'a goodbye when the window closes');
    });
  });

  it('stays inactive when the window already runs the script', async () => {
    const game = await fixtureGame({ title: 'Twice', head: '<script>window.__twApp = 1;</script>' });
    await withPage(game, async ({ page }) => {
      await page.waitForTimeout(FIRST_POLL_MS + 1000);
      assert.deepEqual(await calls(page), []);
    });
  });
});

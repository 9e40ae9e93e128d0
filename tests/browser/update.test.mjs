// A real update seen from the page: the launcher (built with the test key) checks a static
// update server holding version 2 made by the publisher's tool, the page script shows
// "Recharger", and the click reloads the page into version 2 without a restart.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFile, rm, writeFile, mkdir } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join, normalize, sep, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, it } from 'node:test';
import { chromium } from 'playwright-core';

import { chromiumArgs, chromiumPath, fixturePage, makeGame, notices, openPage, settled, tempDir, within } from './harness.mjs';

const launcherExe = process.env.KEYED_LAUNCHER;
const publishExe = process.env.TAMBLE_PUBLISH;
const testKey = process.env.UPDATE_TEST_KEY;
const missing = !launcherExe || !publishExe || !testKey;

let browser;
const cleanups = [];

before(async () => {
  if (!missing) browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
});

after(async () => {
  await browser?.close();
  for (const c of cleanups.reverse()) await c();
});

// A plain static server for `root` on a loopback port of the system's choosing. Requests wait
// until `opened` settles, so that the page is seen on its first version whatever the launcher's
// own first check does meanwhile.
async function staticServer(root, opened) {
  const server = createServer(async (req, res) => {
    await opened;
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(root, path));
    if (!file.startsWith(root + sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Length': body.length }).end(body);
    } catch {
      res.writeHead(404).end('not here');
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  cleanups.push(() => new Promise((ok) => server.close(ok)));
  return `http://127.0.0.1:${server.address().port}`;
}

// The launcher in serve-only mode; gives the game's address line.
async function startLauncher(args) {
  const child = spawn(launcherExe, ['-serve-only', '-port=0', ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, HTTP_PROXY: '', http_proxy: '', HTTPS_PROXY: '', https_proxy: '' },
  });
  const exited = new Promise((ok) => child.once('exit', ok));
  cleanups.push(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGINT');
    await exited;
  });
  const line = await within('the launcher printing its address', new Promise((ok, fail) => {
    createInterface({ input: child.stdout }).once('line', ok);
    child.once('exit', () => fail(new Error('the launcher ended before printing its address')));
  }), 60000);
  const m = /^http:\/\/127\.0\.0\.1:(\d+)\/index\.html$/.exec(line);
  if (!m) throw new Error(`unexpected first line ${JSON.stringify(line)}`);
  return `http://127.0.0.1:${m[1]}`;
}

it('shows "Recharger" for a version published on the update server, and the click serves it', { skip: missing && 'KEYED_LAUNCHER, TAMBLE_PUBLISH or UPDATE_TEST_KEY is not set', timeout: 120000 }, async () => {
  const dir = await tempDir('tw-browser-update-');
  cleanups.push(() => rm(dir, { recursive: true, force: true }));
  await makeGame(join(dir, 'install'), { 'index.html': fixturePage({ title: 'Version 1' }) }, { version: 1, name: 'Un' });

  const game2 = join(dir, 'game2');
  await mkdir(join(game2, 'notes'), { recursive: true });
  await writeFile(join(game2, 'index.html'), fixturePage({ title: 'Version 2', body: '<p id="news">nouveau</p>' }));
  await writeFile(join(game2, 'notes', 'nouveautés.txt'), 'seulement en version 2\n');
  const site = join(dir, 'site');
  const pub = spawnSync(publishExe, ['release', game2, testKey, site, '--version', '2', '--name', 'Deux'], { encoding: 'utf8' });
  assert.equal(pub.status, 0, pub.stderr);

  let open;
  const base = await staticServer(resolve(site), new Promise((ok) => { open = ok; }));
  const addr = await startLauncher(['-game-root', join(dir, 'install'), '-data-dir', join(dir, 'data'), '-update-base', base]);
  const context = await browser.newContext();
  cleanups.push(() => context.close());
  const { page, seen } = await openPage(context, `${addr}/`);
  assert.equal(await page.textContent('#title'), 'Version 1');
  // The launcher's own first check comes 4 s after its start and may already wait on the
  // update server; this one starts a check at once when none does.
  open();
  assert.equal((await fetch(`${addr}/__check`)).status, 204);

  const reload = page.getByRole('button', { name: 'Recharger' });
  await reload.waitFor({ timeout: 60000 });
  assert.deepEqual((await notices(page)).map((n) => n.text), ['Nouvelle version prête : Deux']);

  await Promise.all([page.waitForEvent('load', { timeout: 30000 }), reload.click()]);
  assert.equal(await page.textContent('#title'), 'Version 2');
  assert.equal(await page.textContent('#news'), 'nouveau');
  assert.equal(await (await fetch(`${addr}/notes/nouveaut%C3%A9s.txt`)).text(), 'seulement en version 2\n');
  const status = await (await fetch(`${addr}/__update`)).json();
  assert.equal(status.currentVersion, 2);
  assert.equal(status.contentReady, false);
  // The reloaded page shows no notice for the version it now runs, once it has read the status.
  await settled(page, '/__update', 1);
  assert.deepEqual(await notices(page), []);
  assert.deepEqual(seen.pageErrors, []);
});

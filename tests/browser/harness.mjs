// Pieces shared by the browser tests: the headless Chromium, the page_server child process
// that serves a game through the real server, small fixture games, and an observer that the
// test puts into every page before the game's own scripts run.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

export const chromiumPath = process.env.TAMBLE_CHROMIUM || '/usr/bin/chromium';

// Chromium stays off the network: these flags stop its background connections, which a closed
// network refuses. Playwright makes a fresh profile folder for every launch.
export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function tempDir(prefix) {
  return mkdtemp(join(tmpdir(), prefix));
}

// Polls `probe` (sync or async) every `interval` ms until it gives a truthy value, which it
// returns. A throwing probe means "not yet". After `timeout` ms it throws an error naming `what`,
// the last value or error seen, and `diagnostics()` if given (what the other side saw).
export async function waitUntil(what, probe, { timeout = 60000, interval = 100, diagnostics } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      last = `last value ${JSON.stringify(value)}`;
    } catch (e) {
      last = `last error ${e}`;
    }
    if (Date.now() >= deadline) break;
    await new Promise((r) => setTimeout(r, interval));
  }
  const seen = diagnostics ? `\n${await diagnostics()}` : '';
  throw new Error(`${what}: not within ${timeout} ms (${last})${seen}`);
}

// Settles like `promise`, or rejects after `timeout` ms with an error naming `what`.
export function within(what, promise, timeout) {
  let timer;
  const late = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what}: not within ${timeout} ms`)), timeout);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Writes a game folder as the launcher expects it: game/<files> and baseline.json listing
// each file with its SHA-256 and size.
export async function makeGame(root, files, { version = 1, name = 'Fixture' } = {}) {
  const entries = [];
  for (const [p, body] of Object.entries(files)) {
    const bytes = Buffer.from(body);
    const path = join(root, 'game', p);
    await mkdir(dirname(path), { recursive: true });
    await writeFile(path, bytes);
    entries.push({ p, h: createHash('sha256').update(bytes).digest('hex'), s: bytes.length });
  }
  const manifest = { schema: 1, version, name, date: '', notes: [], files: entries };
  await writeFile(join(root, 'baseline.json'), JSON.stringify(manifest));
  return root;
}

export function fixturePage({ title = 'Fixture', head = '', body = '' } = {}) {
  return `<!doctype html>
<html lang="fr">
<head>
<meta charset="utf-8">
<link rel="icon" href="data:,">
<title>${title}</title>
${head}
</head>
<body>
<h1 id="title">${title}</h1>
${body}
</body>
</html>
`;
}

// One page_server process: the real content store, status holder and server for one game.
// Protocol: it prints "port N" once listening, then answers each command line with one line.
export class PageServer {
  static async start(gameDir) {
    const dataDir = await tempDir('tw-browser-data-');
    const exe = process.env.PAGE_SERVER;
    if (!exe) throw new Error('PAGE_SERVER is not set');
    const child = spawn(exe, [gameDir, dataDir], { stdio: ['pipe', 'pipe', 'inherit'] });
    const srv = new PageServer(child, dataDir);
    const first = await within('page_server printing its port', srv.nextLine(), 60000).catch(async (e) => {
      child.kill('SIGKILL');
      throw e;
    });
    const m = /^port (\d+)$/.exec(first);
    if (!m) throw new Error(`page_server did not start: ${JSON.stringify(first)}`);
    srv.port = Number(m[1]);
    srv.url = `http://127.0.0.1:${srv.port}/`;
    return srv;
  }

  constructor(child, dataDir) {
    this.child = child;
    this.dataDir = dataDir;
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    this.exited.then(() => {
      for (const w of this.waiters.splice(0)) w.reject(new Error('page_server ended'));
    });
    createInterface({ input: child.stdout }).on('line', (line) => {
      const w = this.waiters.shift();
      if (w) w.resolve(line);
      else this.lines.push(line);
    });
  }

  nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    if (this.child.exitCode !== null || this.child.signalCode !== null) {
      return Promise.reject(new Error('page_server ended'));
    }
    return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
  }

  async cmd(line) {
    this.child.stdin.write(line + '\n');
    const answer = await this.nextLine();
    if (answer.startsWith('error')) throw new Error(`page_server: ${line}: ${answer}`);
    return answer;
  }

  // Stages a pending content set of this version and name and announces it as ready.
  // `indexFile`: a file whose bytes become the pending set's index page.
  async ready(version, name, indexFile) {
    if (indexFile) await this.cmd(`index ${indexFile}`);
    return this.cmd(`ready ${version} ${name}`);
  }

  async launcher(version) {
    return this.cmd(`launcher ${version}`);
  }

  async status() {
    return JSON.parse(await this.cmd('state'));
  }

  async lastAlive() {
    return Number(await this.cmd('alive'));
  }

  // When a page last said it was going away, in the liveness clock's seconds; 0 when none did
  // since the previous call.
  async lastGone() {
    return Number(await this.cmd('gone'));
  }

  // How many update checks /__check has started.
  async checks() {
    return Number(await this.cmd('checks'));
  }

  // The launcher gone at once, as after a crash.
  async kill() {
    this.child.kill('SIGKILL');
    await this.exited;
  }

  // Ends the process (unless the test killed it) and removes its data folder. Gives how it
  // ended: status 0 is a clean end.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.end('quit\n');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    await rm(this.dataDir, { recursive: true, force: true });
    return this.exited;
  }
}

// Runs in every page before its own scripts. It watches, and changes nothing the page sees:
// each call of fetch is passed through unchanged and noted with its path, options and time
// (ms since the page's time origin); `settled[path]` counts the requests whose handling by the
// caller is over (for /__update: the status record has been read and acted upon). It also notes
// uncaught errors and unhandled rejections.
export const observer = () => {
  const realFetch = window.fetch;
  const probe = { calls: [], settled: {}, errors: [] };
  Object.defineProperty(window, '__probe', { value: probe });
  window.addEventListener('error', (e) => probe.errors.push(`error: ${e.message}`));
  window.addEventListener('unhandledrejection', (e) => probe.errors.push(`unhandledrejection: ${e.reason}`));
  window.fetch = function (input, init) {
    const url = typeof input === 'string' ? input : input instanceof Request ? input.url : String(input);
    const path = new URL(url, location.href).pathname;
    probe.calls.push({ path, t: performance.now(), init: init === undefined ? null : { ...init } });
    // A macrotask runs only after the caller's promise reactions have all run.
    const done = () => setTimeout(() => { probe.settled[path] = (probe.settled[path] || 0) + 1; }, 0);
    let answer;
    try {
      answer = realFetch.apply(window, arguments);
    } catch (e) {
      done();
      throw e;
    }
    return answer.then(
      (res) => {
        if (path !== '/__update') {
          done();
          return res;
        }
        for (const reader of ['json', 'text']) {
          const read = res[reader].bind(res);
          res[reader] = () => read().then((v) => { done(); return v; }, (e) => { done(); throw e; });
        }
        return res;
      },
      (e) => {
        done();
        throw e;
      },
    );
  };
};

// A page with the observer and with everything it reports kept for the test.
export async function openPage(context, url) {
  const page = await context.newPage();
  const seen = { console: [], pageErrors: [] };
  page.on('console', (m) => seen.console.push({ type: m.type(), text: m.text(), url: m.location().url }));
  page.on('pageerror', (e) => seen.pageErrors.push(String(e)));
  await page.addInitScript(observer);
  await page.goto(url);
  return { page, seen };
}

export function settled(page, path, count, timeout = 60000) {
  return page.waitForFunction(
    ([p, n]) => (window.__probe.settled[p] || 0) >= n,
    [path, count],
    { timeout, polling: 100 },
  );
}

export function calls(page) {
  return page.evaluate(() => window.__probe.calls);
}

// The notices in the page, in document order.
export function notices(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('div[role="status"]')].map((d) => {
      const span = d.querySelector('span');
      return {
        tags: [...d.children].map((c) => c.tagName.toLowerCase()),
        text: span ? span.textContent : null,
        markup: span ? span.children.length : null,
        buttons: [...d.querySelectorAll('button')].map((b) => b.textContent),
        inBody: d.parentElement === document.body,
      };
    }),
  );
}

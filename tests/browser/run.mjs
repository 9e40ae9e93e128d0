// Runs the browser tests, or reports them skipped (exit status 77) when the machine has no
// Chromium or the test driver is not installed (npm ci in this folder).
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const chromium = process.env.TAMBLE_CHROMIUM || '/usr/bin/chromium';
const SKIP = 77;

if (!existsSync(chromium)) {
  console.log(`skipped: no Chromium at ${chromium}`);
  process.exit(SKIP);
}
if (!existsSync(join(here, 'node_modules', 'playwright-core', 'package.json'))) {
  console.log(`skipped: playwright-core is not installed (run npm ci in ${here})`);
  process.exit(SKIP);
}

// The test files named on the command line, else the page script's and the other sites'.
const files = process.argv.length > 2 ? process.argv.slice(2) : ['page_script.test.mjs', 'other_sites.test.mjs'];
const run = spawnSync(process.execPath, ['--test', ...files.map((f) => join(here, f))], {
  stdio: 'inherit',
});
process.exit(run.status ?? 1);

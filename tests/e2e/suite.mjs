// What the browser test files share: where the service binary and the screenshots are,
// the host names, and fresh browsers that keep a screenshot of a failed flow.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from './browser.mjs';

const kRepository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const kServiceBinary = process.env.E2E_SERVICE_BINARY ??
  path.join(kRepository, 'build/bin/e2e_service');
// scripts/test-e2e empties it before a run.
export const kArtifacts = process.env.E2E_ARTIFACTS ??
  path.join(kRepository, 'build/e2e-artifacts');
export const kCasHost = 'cas.example.test';
export const kFlowLimit = { timeout: 45_000 };
export const kSessionCookie = '_cas_session';

export async function pageText(page) {
  return (await page.locator('body').innerText()).trim();
}

// Every cookie the browser holds for the service's host, whatever its path.
export async function serviceCookies(context) {
  return (await context.cookies()).filter((cookie) => cookie.domain === '127.0.0.1');
}

// Browsers for one test file, each on a profile folder of its own under `workFolder`.
export class FreshBrowsers {
  #launched = 0;

  constructor({ workFolder, hostNames, trustedSpkiHashes, screenshotPrefix = '' }) {
    this.workFolder = workFolder;
    this.hostNames = hostNames;
    this.trustedSpkiHashes = trustedSpkiHashes;
    this.screenshotPrefix = screenshotPrefix;
    mkdirSync(kArtifacts, { recursive: true });
  }

  async screenshot(t, page, name) {
    const file = path.join(kArtifacts, `${this.screenshotPrefix}${name}.png`);
    await page.screenshot({ path: file, fullPage: true });
    t.diagnostic(`screenshot: ${file}`);
  }

  // Runs the flow in a fresh browser; on failure the page is kept as a screenshot, and
  // the browser is always closed.
  async run(t, flow) {
    const context = await launchBrowser({
      profileFolder: path.join(this.workFolder, `profile-${++this.#launched}`),
      hostNames: this.hostNames,
      trustedSpkiHashes: this.trustedSpkiHashes,
    });
    try {
      const page = context.pages()[0] ?? await context.newPage();
      try {
        await flow(page, context);
      } catch (error) {
        const name = `failed-${t.name.replace(/[^a-z0-9]+/gi, '-').toLowerCase()}`;
        await this.screenshot(t, page, name).catch(() => {});
        throw error;
      }
    } finally {
      await context.close();
    }
  }
}

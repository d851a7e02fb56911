// Debian's Chromium, driven by playwright-core, with a fresh profile that maps the test's
// host names to the loopback address and trusts the test CA (by its key, which the test
// servers send along with their certificate); nothing of the machine's own trust or name
// lookup changes.
import { chromium } from 'playwright-core';

export const kChromiumPath = '/usr/bin/chromium';

function hostResolverRules(hostNames) {
  // Every other name fails to resolve, so the browser cannot leave the loopback address.
  return [...hostNames.map((name) => `MAP ${name} 127.0.0.1`), 'MAP * ~NOTFOUND',
    'EXCLUDE 127.0.0.1'].join(', ');
}

// A browser context on its own profile folder; close it to end the browser.
export async function launchBrowser({ profileFolder, hostNames, trustedSpkiHashes }) {
  const context = await chromium.launchPersistentContext(profileFolder, {
    executablePath: kChromiumPath,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
      '--no-proxy-server',
      `--host-resolver-rules=${hostResolverRules(hostNames)}`,
      `--ignore-certificate-errors-spki-list=${trustedSpkiHashes.join(',')}`,
    ],
    viewport: { width: 900, height: 600 },
    timeout: 30_000,
  });
  context.setDefaultTimeout(10_000);
  context.setDefaultNavigationTimeout(15_000);
  return context;
}

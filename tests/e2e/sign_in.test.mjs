// Sign-in through a real browser: Chromium against the service and a fake CAS server
// over HTTPS, every flow a browser goes through from the first visit to single logout.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { makeTestCertificates } from './certificates.mjs';
import { FakeCas, withTicket } from './fake_cas.mjs';
import { ConnectTunnel, ForwardingProxy } from './proxies.mjs';
import { ServiceProcess } from './service_process.mjs';
import {
  FreshBrowsers, kCasHost, kFlowLimit, kServiceBinary, kSessionCookie, pageText, serviceCookies,
} from './suite.mjs';

const kProxyHost = 'greeter.example.test';

let workFolder;
let certificates;
let cas;
let tunnel;
let service;
let forwardingProxy;
let browsers;

before(async () => {
  workFolder = mkdtempSync(path.join(os.tmpdir(), 'greeter-e2e-'));
  certificates = makeTestCertificates(workFolder, [kCasHost, kProxyHost]);
  const tls = { key: certificates.key, cert: certificates.certificateChain };
  cas = await new FakeCas({ hostName: kCasHost, ...tls }).listen();
  tunnel = await new ConnectTunnel({ [`${kCasHost}:${cas.port}`]: cas.port }).listen();
  service = await new ServiceProcess({
    binary: kServiceBinary,
    casBaseUrl: cas.baseUrl,
    caFile: certificates.caFile,
    tunnelUrl: tunnel.url,
  }).start();
  forwardingProxy = await new ForwardingProxy({
    hostName: kProxyHost, ...tls, servicePort: service.port,
  }).listen();
  browsers = new FreshBrowsers({
    workFolder,
    hostNames: [kCasHost, kProxyHost],
    trustedSpkiHashes: [certificates.caSpkiHash],
  });
}, { timeout: 30_000 });

after(async () => {
  // Each step on its own, so one failure leaves nothing else running.
  for (const stop of [() => forwardingProxy?.close(), () => service?.stop(),
    () => tunnel?.close(), () => cas?.close()]) {
    await Promise.resolve().then(stop).catch(() => {});
  }
  if (service?.errorOutput) process.stderr.write(`service standard error:\n${service.errorOutput}`);
  if (workFolder) rmSync(workFolder, { recursive: true, force: true });
}, { timeout: 30_000 });

const screenshot = (t, page, name) => browsers.screenshot(t, page, name);
const inFreshBrowser = (t, flow) => browsers.run(t, flow);

async function assertOnLoginPage(page, serviceUrl) {
  const url = new URL(page.url());
  assert.equal(`${url.origin}${url.pathname}`, `${cas.baseUrl}/login`);
  assert.equal(url.searchParams.get('service'), serviceUrl);
  await page.locator('#username').waitFor();
}

// Submits the login form; returns the ticket the browser brought back to the service.
async function signIn(page, user) {
  await page.locator('#username').fill(user);
  await Promise.all([
    page.waitForURL((url) => url.searchParams.has('ticket')),
    page.getByRole('button', { name: 'Sign in' }).click(),
  ]);
  return new URL(page.url()).searchParams.get('ticket');
}

// The first request of the navigation that ended in `response`, before any redirect.
function firstRequest(response) {
  let request = response.request();
  while (request.redirectedFrom()) request = request.redirectedFrom();
  return request;
}

async function sessionCookieSent(request) {
  const header = (await request.headerValue('cookie')) ?? '';
  return header.split(/;\s*/).some((pair) => pair.startsWith(`${kSessionCookie}=`));
}

async function sessionCookieIssued(request) {
  const lines = (await (await request.response()).headerValue('set-cookie')) ?? '';
  return lines.split('\n').some((line) => line.startsWith(`${kSessionCookie}=`));
}

test('a fresh browser is sent to the CAS login and, after signing in, greeted by name',
  kFlowLimit, async (t) => {
    await inFreshBrowser(t, async (page) => {
      const home = `${service.origin}/`;
      await page.goto(home);
      await assertOnLoginPage(page, home);
      await screenshot(t, page, 'login-page');

      const ticket = await signIn(page, 'alice');
      assert.equal(page.url(), withTicket(home, ticket));
      assert.equal(await pageText(page), 'hello, alice');
      assert.deepEqual(cas.validations.at(-1), { service: home, ticket, user: 'alice' });
      await screenshot(t, page, 'greeting');
    });
  });

test('a reload keeps the browser signed in without asking the CAS server again',
  kFlowLimit, async (t) => {
    await inFreshBrowser(t, async (page) => {
      await page.goto(`${service.origin}/`);
      await signIn(page, 'alice');
      const validations = cas.validations.length;

      await page.reload();
      assert.equal(await pageText(page), 'hello, alice');
      assert.equal(cas.validations.length, validations);
    });
  });

test('/logout ends on the CAS logout page and the next visit goes through the login again',
  kFlowLimit, async (t) => {
    await inFreshBrowser(t, async (page, context) => {
      const home = `${service.origin}/`;
      await page.goto(home);
      await signIn(page, 'alice');
      const signedIn = (await serviceCookies(context)).map((cookie) => cookie.value);
      assert.equal(signedIn.length, 1);

      await page.goto(`${service.origin}/logout`);
      assert.equal(page.url(), `${cas.baseUrl}/logout`);
      await page.locator('#signed-out').waitFor();
      // The signed-in cookie is gone. A request the browser makes on its own after the
      // sign-out (such as one for a favicon) may bring back a new, unbound cookie.
      const left = (await serviceCookies(context)).map((cookie) => cookie.value);
      assert.ok(!left.includes(signedIn[0]), 'the signed-in session cookie is still there');

      await page.goto(home);
      await assertOnLoginPage(page, home);
    });
  });

test('after the CAS server posts a logout notice for its ticket, the browser must sign in again',
  kFlowLimit, async (t) => {
    await inFreshBrowser(t, async (page) => {
      const home = `${service.origin}/`;
      await page.goto(home);
      const ticket = await signIn(page, 'alice');
      assert.equal(await pageText(page), 'hello, alice');

      const answer = await cas.sendLogoutNotice(ticket);
      assert.deepEqual(answer, { status: 200, body: 'OK\n' });

      await page.reload();
      await assertOnLoginPage(page, home);
      const second = await signIn(page, 'alice');
      assert.notEqual(second, ticket);
      assert.equal(await pageText(page), 'hello, alice');
    });
  });

test('a session cookie first issued on /x/y is sent back only under /x', kFlowLimit, async (t) => {
  await inFreshBrowser(t, async (page, context) => {
    const first = firstRequest(await page.goto(`${service.origin}/x/y`));
    assert.equal(await sessionCookieSent(first), false);
    assert.equal(await sessionCookieIssued(first), true);
    const cookies = await serviceCookies(context);
    assert.deepEqual(cookies.map(({ name, path: where }) => [name, where]),
      [[kSessionCookie, '/x']]);

    for (const inside of ['/x/z', '/x']) {
      const request = firstRequest(await page.goto(`${service.origin}${inside}`));
      assert.equal(await sessionCookieSent(request), true, `cookie sent for ${inside}`);
      assert.equal(await sessionCookieIssued(request), false, `no new cookie for ${inside}`);
    }
    for (const outside of ['/xy', '/']) {
      const request = firstRequest(await page.goto(`${service.origin}${outside}`));
      assert.equal(await sessionCookieSent(request), false, `no cookie sent for ${outside}`);
      assert.equal(await sessionCookieIssued(request), true, `a new cookie for ${outside}`);
      // That new cookie lives under "/" and would be sent on the next visit.
      await context.clearCookies({ path: '/' });
    }
  });
});

test('behind a forwarding proxy the CAS login sends the browser back to the proxy\'s address',
  kFlowLimit, async (t) => {
    await inFreshBrowser(t, async (page) => {
      const entry = `${forwardingProxy.origin}/through/proxy?lang=en`;
      await page.goto(entry);
      await assertOnLoginPage(page, entry);

      const ticket = await signIn(page, 'carol');
      assert.equal(page.url(), withTicket(entry, ticket));
      assert.equal(await pageText(page), 'hello, carol');
      assert.deepEqual(cas.validations.at(-1), { service: entry, ticket, user: 'carol' });
      assert.ok(forwardingProxy.forwarded.some((target) => target.includes(`ticket=${ticket}`)));
    });
  });

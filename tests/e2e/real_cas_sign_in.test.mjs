// Sign-in through a real browser at a real CAS server: Debian's django-cas-server (a
// throwaway Django project in django_cas/) behind a TLS front for the CAS host, the
// service trusting the test CA as it does for the fake CAS. The fake CAS stays for what a
// real server will not do on demand; these flows are the ones an organisation's server
// takes a user through.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { makeTestCertificates } from './certificates.mjs';
import { ConnectTunnel, ForwardingProxy } from './proxies.mjs';
import {
  ListeningProcess, ServiceProcess, environmentWithoutProxies,
} from './service_process.mjs';
import { FreshBrowsers, kCasHost, kFlowLimit, kServiceBinary, pageText } from './suite.mjs';

const kDjangoProject = path.join(path.dirname(fileURLToPath(import.meta.url)), 'django_cas');
// Debian's interpreter, which has the packaged CAS server, whatever python3 is first on PATH.
const kPython = '/usr/bin/python3';
// Users made by django_cas/serve.py.
const kPasswords = { alice: 'alice-secret', bob: 'bob-secret' };
// Services under this path validate with CAS 1.0: the TLS front answers 404 to their
// serviceValidate, as a server without CAS 2.0 would.
const kCas1Path = '/cas1-only/';

let workFolder;
let casServer;
let casFront;
let tunnel;
let service;
let browsers;

function isCas2ValidationOfCas1Service(url) {
  if (url.pathname !== '/cas/serviceValidate') return false;
  const serviceUrl = URL.canParse(url.searchParams.get('service') ?? '') ?
    new URL(url.searchParams.get('service')) : null;
  return serviceUrl?.pathname.startsWith(kCas1Path) ?? false;
}

before(async () => {
  workFolder = mkdtempSync(path.join(os.tmpdir(), 'greeter-e2e-real-cas-'));
  const dataFolder = path.join(workFolder, 'cas-data');
  mkdirSync(dataFolder);
  const certificates = makeTestCertificates(workFolder, [kCasHost]);
  casServer = await new ListeningProcess({
    command: kPython,
    arguments: [path.join(kDjangoProject, 'serve.py'), dataFolder, kCasHost,
      String.raw`^http://127\.0\.0\.1:[0-9]+/`],
    environment: environmentWithoutProxies({ PYTHONDONTWRITEBYTECODE: '1' }),
  }).start();
  casFront = await new ForwardingProxy({
    hostName: kCasHost,
    key: certificates.key,
    cert: certificates.certificateChain,
    servicePort: casServer.port,
    refuse: isCas2ValidationOfCas1Service,
  }).listen();
  tunnel = await new ConnectTunnel({ [`${kCasHost}:${casFront.port}`]: casFront.port }).listen();
  service = await new ServiceProcess({
    binary: kServiceBinary,
    casBaseUrl: `${casFront.origin}/cas`,
    caFile: certificates.caFile,
    tunnelUrl: tunnel.url,
  }).start();
  browsers = new FreshBrowsers({
    workFolder,
    hostNames: [kCasHost],
    trustedSpkiHashes: [certificates.caSpkiHash],
    screenshotPrefix: 'real-cas-',
  });
}, { timeout: 60_000 });

after(async () => {
  // Each step on its own, so one failure leaves nothing else running.
  for (const stop of [() => service?.stop(), () => tunnel?.close(), () => casFront?.close(),
    () => casServer?.stop()]) {
    await Promise.resolve().then(stop).catch(() => {});
  }
  if (service?.errorOutput) process.stderr.write(`service standard error:\n${service.errorOutput}`);
  if (workFolder) rmSync(workFolder, { recursive: true, force: true });
}, { timeout: 30_000 });

const casBaseUrl = () => `${casFront.origin}/cas`;

// A validation request as { endpoint, service, ticket }, or null for any other request.
function asValidation(target) {
  const url = new URL(target, 'https://cas.invalid');
  const endpoint = /^\/cas\/(serviceValidate|validate)$/.exec(url.pathname)?.[1];
  if (!endpoint) return null;
  return { endpoint, service: url.searchParams.get('service'),
    ticket: url.searchParams.get('ticket') };
}

// The validation requests (CAS 2.0 and 1.0) that reached the CAS server.
function validations() {
  return casFront.forwarded.map(asValidation).filter((validation) => validation !== null);
}

function validationsOf(ticket) {
  return validations().filter((validation) => validation.ticket === ticket);
}

async function assertOnLoginPage(page, serviceUrl) {
  const url = new URL(page.url());
  assert.equal(`${url.origin}${url.pathname}`, `${casBaseUrl()}/login`);
  assert.equal(url.searchParams.get('service'), serviceUrl);
  await page.locator('#id_username').waitFor();
}

async function fillLoginForm(page, user, password) {
  await page.locator('#id_username').fill(user);
  await page.locator('#id_password').fill(password);
}

// Submits the login form; returns the ticket the browser brought back to the service.
async function signIn(page, user) {
  await fillLoginForm(page, user, kPasswords[user]);
  await Promise.all([
    page.waitForURL((url) => url.searchParams.has('ticket')),
    page.getByRole('button', { name: 'Login' }).click(),
  ]);
  return new URL(page.url()).searchParams.get('ticket');
}

test('real CAS: a fresh browser signs in at the login form and is greeted by name',
  kFlowLimit, async (t) => {
    await browsers.run(t, async (page) => {
      const home = `${service.origin}/`;
      await page.goto(home);
      await assertOnLoginPage(page, home);
      await browsers.screenshot(t, page, 'login-page');

      const ticket = await signIn(page, 'alice');
      assert.match(ticket, /^ST-/);
      assert.equal(await pageText(page), 'hello, alice');
      assert.deepEqual(validationsOf(ticket),
        [{ endpoint: 'serviceValidate', service: home, ticket }]);
      await browsers.screenshot(t, page, 'greeting');
    });
  });

test('real CAS: a reload keeps the browser signed in without a second validation',
  kFlowLimit, async (t) => {
    await browsers.run(t, async (page) => {
      await page.goto(`${service.origin}/`);
      await signIn(page, 'bob');
      assert.equal(await pageText(page), 'hello, bob');
      const before = validations().length;

      await page.reload();
      assert.equal(await pageText(page), 'hello, bob');
      assert.equal(validations().length, before);
    });
  });

test('real CAS: logging out at the CAS server signs the browser out of the service',
  kFlowLimit, async (t) => {
    await browsers.run(t, async (page) => {
      const home = `${service.origin}/`;
      await page.goto(home);
      const ticket = await signIn(page, 'alice');
      assert.equal(await pageText(page), 'hello, alice');

      // The CAS server posts its logout notice to the service before it answers.
      await page.goto(`${casBaseUrl()}/logout`);
      assert.match(await pageText(page), /Logout successful/);
      assert.match(casServer.errorOutput, /Sending SLO requests to service/);

      await page.goto(home);
      await assertOnLoginPage(page, home);
      const second = await signIn(page, 'alice');
      assert.notEqual(second, ticket);
      assert.equal(await pageText(page), 'hello, alice');
    });
  });

test('real CAS: /logout ends at the CAS server\'s logout and the next visit goes through the login',
  kFlowLimit, async (t) => {
    await browsers.run(t, async (page) => {
      const home = `${service.origin}/`;
      await page.goto(home);
      await signIn(page, 'bob');

      await page.goto(`${service.origin}/logout`);
      assert.equal(page.url(), `${casBaseUrl()}/logout`);
      assert.match(await pageText(page), /Logout successful/);
      await browsers.screenshot(t, page, 'logout-page');

      await page.goto(home);
      await assertOnLoginPage(page, home);
    });
  });

test('real CAS: a wrong password issues no ticket and leaves the browser signed out',
  kFlowLimit, async (t) => {
    await browsers.run(t, async (page) => {
      const home = `${service.origin}/`;
      await page.goto(home);
      const before = validations().length;
      await fillLoginForm(page, 'alice', 'not-her-password');
      await Promise.all([
        page.waitForResponse((response) => response.request().method() === 'POST'),
        page.getByRole('button', { name: 'Login' }).click(),
      ]);
      await page.waitForLoadState();
      await page.locator('#id_password').waitFor();
      assert.equal(new URL(page.url()).searchParams.has('ticket'), false);
      assert.match(await pageText(page), /cannot be determined to be authentic/);
      await browsers.screenshot(t, page, 'wrong-password');

      await page.goto(home);
      await assertOnLoginPage(page, home);
      assert.equal(validations().length, before);
    });
  });

test('real CAS: a service whose serviceValidate answers 404 signs in through /cas/validate',
  kFlowLimit, async (t) => {
    await browsers.run(t, async (page) => {
      const entry = `${service.origin}${kCas1Path}page`;
      await page.goto(entry);
      await assertOnLoginPage(page, entry);
      const ticket = await signIn(page, 'bob');
      assert.equal(await pageText(page), 'hello, bob');

      assert.deepEqual(casFront.refused.map(asValidation).filter((v) => v.ticket === ticket),
        [{ endpoint: 'serviceValidate', service: entry, ticket }]);
      assert.deepEqual(validationsOf(ticket), [{ endpoint: 'validate', service: entry, ticket }]);
    });
  });

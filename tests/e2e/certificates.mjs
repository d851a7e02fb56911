// A throwaway certificate authority and one server certificate for the test's host
// names, made with the openssl command line in a temporary folder.
import { execFileSync } from 'node:child_process';
import { createHash, createPublicKey } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'], timeout: 20_000 });
}

// base64 of the SHA-256 of the key's SubjectPublicKeyInfo, the form Chromium's
// --ignore-certificate-errors-spki-list takes.
export function spkiHash(certificatePem) {
  const spki = createPublicKey(certificatePem).export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(spki).digest('base64');
}

export function makeTestCertificates(folder, hostNames) {
  const file = (name) => path.join(folder, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=greeter browser test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], folder);

  openssl(['req', '-new', ...ec, '-keyout', 'server.key', '-out', 'server.csr',
    '-subj', `/CN=${hostNames[0]}`], folder);
  writeFileSync(file('server.ext'), [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    `subjectAltName=${hostNames.map((name) => `DNS:${name}`).join(',')}`,
    '',
  ].join('\n'));
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
    '-CAcreateserial', '-days', '2', '-extfile', 'server.ext', '-out', 'server.pem'], folder);

  const ca = readFileSync(file('ca.pem'), 'utf8');
  const leaf = readFileSync(file('server.pem'), 'utf8');
  return {
    caFile: file('ca.pem'),
    key: readFileSync(file('server.key'), 'utf8'),
    // The whole chain, so a client that knows only the CA can build the path.
    certificateChain: leaf + ca,
    caSpkiHash: spkiHash(ca),
  };
}

// The service under test, started as its own process on a free loopback port.
import { spawn } from 'node:child_process';

const kStartLimitMs = 10_000;
const kStopLimitMs = 5_000;

export class ServiceProcess {
  #child;
  #exited;
  errorOutput = '';

  // environment: extra variables (the validation client's proxy).
  constructor({ binary, casBaseUrl, caFile, environment }) {
    this.binary = binary;
    this.arguments = ['127.0.0.1:0', casBaseUrl, caFile];
    this.environment = environment;
  }

  async start() {
    // Standard input stays open: the service stops by itself when this process is gone.
    this.#child = spawn(this.binary, this.arguments, {
      env: this.environment,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.#exited = new Promise((resolve) => this.#child.once('exit', resolve));
    this.#child.stderr.setEncoding('utf8');
    this.#child.stderr.on('data', (text) => { this.errorOutput += text; });
    this.#child.stdout.setEncoding('utf8');

    const port = await new Promise((resolve, reject) => {
      let output = '';
      const timer = setTimeout(() => reject(new Error(
        `${this.binary} did not start in ${kStartLimitMs} ms: ${this.errorOutput}`)), kStartLimitMs);
      this.#child.once('error', (error) => { clearTimeout(timer); reject(error); });
      this.#child.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`${this.binary} exited with ${code}: ${this.errorOutput}`));
      });
      this.#child.stdout.on('data', (text) => {
        output += text;
        const match = /listening on 127\.0\.0\.1:(\d+)\n/.exec(output);
        if (match) { clearTimeout(timer); resolve(Number(match[1])); }
      });
    });
    this.port = port;
    this.origin = `http://127.0.0.1:${port}`;
    return this;
  }

  async stop() {
    if (!this.#child || this.#child.exitCode !== null || this.#child.signalCode !== null) return;
    this.#child.kill('SIGTERM');
    const timer = setTimeout(() => this.#child.kill('SIGKILL'), kStopLimitMs);
    await this.#exited;
    clearTimeout(timer);
  }
}

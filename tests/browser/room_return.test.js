// Pages that lose the room together, through headless Chromium with JavaScript on: when the
// server is restarted with its state folder, the pages do not all come back in the same instant
// (each wait is drawn at random from half to one and a half of it), and none of them fetches the
// list of people again, since the stream's opening tells each page that its list is right; a page
// whose list missed a change fetches it once. Each person has a browser context of their own.
//
// Environment as for the other browser tests (run.sh sets it). The restarted server listens on
// the port its first run picked, since the key cookies are kept per port. Every wait is bounded.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WAIT_MS, enterRoom, frameNamed, launchBrowser, outDir, startServer, stopServer } from './room_helpers.js';

const PAGES = 10;
const DOWN_MS = 2500;
// The pages try again after about 1, 2, 4, ... s; a restart of a few seconds is over well within this.
const BACK_MS = 35_000;

const peopleListed = async (page) => (await frameNamed(page, 'banner')).locator('select[name="WHOTO"] option')
  .evaluateAll((options) => options.map((o) => o.value));

// The request log's lines for `pageName` since `since` (ms), as { at, line }.
const requestsFor = (server, pageName, since) =>
  server.lines.filter(({ at, line }) => at >= since && line.startsWith('request: ') && line.endsWith(' ' + pageName));

describe('pages that lose the room together, with JavaScript on', () => {
  let browser;
  let stateDir;
  let server;

  before(async () => {
    fs.mkdirSync(outDir, { recursive: true });
    stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'framechat-return-'));
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
    if (stateDir) fs.rmSync(stateDir, { recursive: true, force: true });
  });

  test('come back spread out, and fetch the list of people only when theirs missed a change', async (t) => {
    const args = ['--state-dir', stateDir];
    server = startServer('server-return.log', args);
    const port = await server.port;
    const base = `http://127.0.0.1:${port}`;
    const names = Array.from({ length: PAGES }, (_, i) => `P${i + 1}`);
    const pages = [];
    for (const name of names) {
      const context = await browser.newContext({ viewport: { width: 900, height: 520 } });
      context.setDefaultTimeout(WAIT_MS);
      const page = await context.newPage();
      await enterRoom(page, base, name);
      await (await frameNamed(page, 'body')).waitForSelector('body[data-stream="open"]', { state: 'attached' });
      pages.push(page);
    }
    const everyone = ['all', ...names];
    for (const page of pages) {
      await (await frameNamed(page, 'banner')).waitForFunction(
        (count) => document.querySelectorAll('select[name="WHOTO"] option').length === count, everyone.length);
    }

    await stopServer(server);
    await new Promise((resolve) => setTimeout(resolve, DOWN_MS));
    server = startServer('server-return-again.log', args, port);
    assert.equal(await server.port, port);
    const startedAt = Date.now();
    for (const page of pages) {
      await (await frameNamed(page, 'body')).waitForSelector('body[data-stream="open"]', { state: 'attached', timeout: BACK_MS });
    }
    // Each page entered again once; without jitter they would all have come at the same turn
    // of their doubling waits, within a few milliseconds of each other.
    const entries = requestsFor(server, 'frames.html', startedAt).map(({ at }) => at);
    assert.equal(entries.length, PAGES, 'one entry a page');
    const spread = Math.max(...entries) - Math.min(...entries);
    t.diagnostic(`the ${PAGES} pages came back over ${spread} ms`);
    assert.ok(spread >= 300, `the pages came back within ${spread} ms of each other`);
    // The room came back with everyone in it, so no list was fetched.
    assert.equal(requestsFor(server, 'banner.html', startedAt).length, 0, 'a page fetched the list of people');
    for (const page of pages) assert.deepEqual(await peopleListed(page), everyone);

    // Restarted again, and someone new enters before the pages are back: their lists missed a
    // change, so each fetches the list once (a page that was back already sees the entry's
    // marker instead), and every list shows the newcomer.
    await stopServer(server);
    server = startServer('server-return-third.log', args, port);
    assert.equal(await server.port, port);
    const restartedAt = Date.now();
    const entered = await fetch(`${base}/frames.html?USER=Late`);
    assert.equal(entered.status, 200);
    for (const page of pages) {
      await (await frameNamed(page, 'banner')).waitForFunction(
        () => [...document.querySelectorAll('select[name="WHOTO"] option')].some((o) => o.value === 'Late'),
        null, { timeout: BACK_MS });
    }
    const fetched = requestsFor(server, 'banner.html', restartedAt).length;
    t.diagnostic(`${fetched} of ${PAGES} pages fetched the list after missing an entry`);
    assert.ok(fetched >= 1 && fetched <= PAGES, `${fetched} list fetches`);
    // A fetched list is in the room's order, which the restart may have changed.
    for (const page of pages) assert.deepEqual((await peopleListed(page)).sort(), [...everyone, 'Late'].sort());
    await stopServer(server);
  });
});

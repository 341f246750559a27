// Only a person speaks as themselves, in a real browser: a page of another origin that the person
// opens beside the room, in the same browser, tries to post under their name, to enter someone
// and to end their stream, with an image, a hidden frame and a script's fetch; and a reload of the
// room comes back under the same name with one entry line. Each runs with JavaScript off and on,
// since the room's pages read the stream differently then, and the other page's script only runs
// with JavaScript on.
//
// The other origin is served from a second HTTP server of this test, reached as localhost (another
// site than the room's 127.0.0.1) and as 127.0.0.1 on its own port (the same site, another
// origin). Environment and waits as in room_plain.test.js.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { WAIT_MS, bodyText, enterRoom, exe, frameNamed, launchBrowser, outDir, post, startServer, stopServer, waitForLine, waitForStream } from './room_helpers.js';

const modes = [{ js: false, shown: 'off' }, { js: true, shown: 'on' }];

// Enters through the login page and waits until the body frame's stream is the one the server
// writes to: the frame's own without JavaScript, the script's fetch with it.
async function enter(page, base, js, name, greeting = '') {
  if (!js) {
    await enterRoom(page, base, name, greeting);
    return waitForStream(page);
  }
  await page.goto(`${base}/`);
  await page.locator('input[name="USER"]').fill(name);
  await page.locator('input[name="SAYS"]').fill(greeting);
  await page.locator('button[type="submit"]').click();
  await page.waitForURL(/\/frames\.html\?/, { waitUntil: 'load', timeout: WAIT_MS });
  return streamOpen(page);
}

async function streamOpen(page) {
  const body = await frameNamed(page, 'body');
  await body.waitForSelector('body[data-stream="open"]', { state: 'attached', timeout: WAIT_MS });
  return body;
}

// Posts a line from the banner form, which reloads the banner without JavaScript and fetches with it.
async function say(page, js, says) {
  if (!js) return post(page, { says });
  const banner = await frameNamed(page, 'banner');
  await banner.locator('input[name="SAYS"]').fill(says);
  await banner.locator('input[name="SAYS"]').press('Enter');
  return banner;
}

// The names the room lists now, asked of the room itself rather than of a banner that may be old.
async function present(base) {
  const answer = await fetch(`${base}/banner.html`);
  const page = await answer.text();
  return [...page.matchAll(/<option value="([^"]*)">/g)].map((m) => m[1]).filter((name) => name !== 'all');
}

// Resolves with the page's request for `url` once it has been answered or has failed.
function settle(page, url) {
  const done = (event) => page.waitForEvent(event, { predicate: (r) => r.url() === url, timeout: WAIT_MS });
  return Promise.race([done('requestfinished'), done('requestfailed')]);
}

// The page of the other origin: every way a page can make the browser ask the room for something
// without the person doing it. The script runs only where JavaScript is on.
function attackPage(room, victim, intruder) {
  const posting = (says) => `${room}/banner.html?USER=${victim}&ACTION=says&WHOTO=all&SAYS=${says}`;
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>cute cats</title></head><body>
<img src="${posting('forged-by-image')}" alt="">
<iframe hidden src="${room}/frames.html?USER=${intruder}"></iframe>
<script>
for (const url of [${JSON.stringify(posting('forged-by-fetch'))}, ${JSON.stringify(`${room}/body.html?USER=${victim}`)}])
  fetch(url, { mode: 'no-cors', credentials: 'include' }).catch(() => {});
</script>
</body></html>`;
}

describe('only a person speaks as themselves in a real browser', () => {
  let server;
  let base;
  let browser;
  let other;  // the second HTTP server
  let otherPort;
  let people = 0;  // each test enters names of its own

  before(async () => {
    assert.ok(exe, 'FRAMECHAT_EXE must name the server executable');
    fs.mkdirSync(outDir, { recursive: true });
    server = startServer('server-trust.log');
    base = `http://127.0.0.1:${await server.port}`;
    other = http.createServer((request, response) => {
      const query = new URL(request.url, 'http://x').searchParams;
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end(attackPage(base, query.get('victim'), query.get('intruder')));
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    otherPort = other.address().port;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    other?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  const origins = [
    { host: 'localhost', what: 'another site' },
    { host: '127.0.0.1', what: 'another port of the room\'s own host' },
  ];
  for (const { js, shown } of modes) {
    for (const { host, what } of origins) {
      test(`a page of ${what} posts nothing, enters no one and ends no stream (JavaScript ${shown})`, async () => {
        const n = ++people;
        const victim = `Alice${n}`;
        const intruder = `Mallory${n}`;
        const context = await browser.newContext({ viewport: { width: 960, height: 600 }, javaScriptEnabled: js });
        context.setDefaultTimeout(WAIT_MS);
        const room = await context.newPage();
        const body = await enter(room, base, js, victim, 'hello');
        // Its own entry line may come before its stream: the banner having loaded is enough.
        await (await frameNamed(room, 'banner')).locator('strong', { hasText: victim }).waitFor();

        // Opened in another tab of the same browser, so it has the person's cookies to abuse.
        const attacker = await context.newPage();
        const asked = [`${base}/banner.html?USER=${victim}&ACTION=says&WHOTO=all&SAYS=forged-by-image`,
          `${base}/frames.html?USER=${intruder}`];
        if (js) asked.push(`${base}/banner.html?USER=${victim}&ACTION=says&WHOTO=all&SAYS=forged-by-fetch`, `${base}/body.html?USER=${victim}`);
        const settled = asked.map((url) => settle(attacker, url));
        await attacker.goto(`http://${host}:${otherPort}/?victim=${victim}&intruder=${intruder}`);
        // Where the browser shows the room's answer, the room refused: the browser's own blocking
        // (of a page as an image, of a frameset inside another site's frame) hides the rest.
        for (const request of await Promise.all(settled)) {
          const status = (await request.response())?.status();
          if (status !== undefined) assert.ok([301, 403].includes(status), `${request.url()}: ${status}`);
        }

        // A genuine line after the attack arrives, in a stream that goes on, with nothing forged before it.
        await say(room, js, 'still me');
        await waitForLine(body, `${victim} says all : still me`);
        const lines = await bodyText(body);
        assert.ok(!lines.includes('forged'), `a forged line was posted:\n${lines}`);
        if (js) assert.equal(await body.evaluate(() => document.body.dataset.stream), 'open', 'the stream was ended');
        assert.ok(!(await present(base)).includes(intruder), `${intruder} was entered`);
        await context.close();
      });
    }
  }

  for (const { js, shown } of modes) {
    test(`a reload with JavaScript ${shown} comes back under the same name at once, with one entry line`, async () => {
      const n = ++people;
      const name = `Rita${n}`;
      const contexts = [];
      const open = async (javaScriptEnabled) => {
        const context = await browser.newContext({ viewport: { width: 960, height: 600 }, javaScriptEnabled });
        context.setDefaultTimeout(WAIT_MS);
        contexts.push(context);
        return context.newPage();
      };
      const watcher = await open(false);
      const watched = await enter(watcher, base, false, `Watcher${n}`);
      const page = await open(js);
      await enter(page, base, js, name, 'hi');
      await waitForLine(watched, `${name} enters the room : hi`);

      if (js) {
        await page.reload({ waitUntil: 'load' });
        await streamOpen(page);
      } else {
        await page.reload({ waitUntil: 'commit' });
        await waitForStream(page);
      }
      assert.match(page.url(), /\/frames\.html\?/);
      await (await frameNamed(page, 'banner')).locator('strong', { hasText: name }).waitFor();
      await say(page, js, 'back again');
      await waitForLine(watched, `${name} says all : back again`);
      await waitForLine(await frameNamed(page, 'body'), `${name} says all : back again`);
      const entries = (await bodyText(watched)).split('\n')
        .filter((line) => line.replace(/^\([^)]*\) /, '').startsWith(`${name} enters the room`));
      assert.equal(entries.length, 1, `entry lines:\n${entries.join('\n')}`);
      assert.equal((await present(base)).filter((shownName) => shownName === name).length, 1);
      for (const context of contexts) await context.close();
    });
  }

  test('the server ends cleanly on SIGTERM', async () => {
    await browser.close();
    browser = undefined;
    await stopServer(server);
  });
});

// Every page of the room passes axe-core's checks, in headless Chromium: the way in, the page
// that refuses a name, the room on a desktop and a phone with JavaScript on and off, after a
// conversation that marks a line, holds a link and fills the frame, the pages of earlier lines
// and of the search, and the host's view and join screen. No check may find a serious
// or critical fault; the others are written to the output folder (axe.txt) to be read. Beside
// axe's own checks: each page has a main landmark and a heading, and with JavaScript the
// conversation is a polite live region, so a screen reader reads new lines out.
//
// axe runs as its Playwright integration runs it: axe's source is evaluated in every frame, each
// frame is checked on its own, and the results are put together in a page apart. axe waits on
// timers, which a browser with JavaScript off never fires; so the room without JavaScript is
// checked in a browser whose pages come with their scripts taken out, which is the same room
// without a script of its own. Environment and waits as in room_plain.test.js.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import readline from 'node:readline';
import { WAIT_MS, enterRoom, exe, frameNamed, launchBrowser, outDir, postAs, startServer, waitForLine } from './room_helpers.js';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The partial results of `frame` and of the frames inside it, in the order axe numbers them.
async function checkFrames(frame, context) {
  await frame.evaluate(axeSource);
  const inside = await frame.evaluate((within) => window.axe.utils.getFrameContexts(within), context);
  const partials = [await frame.evaluate((within) => window.axe.runPartial(within, {}), context)];
  for (const { frameSelector, frameContext } of inside) {
    const child = await (await frame.locator(frameSelector).elementHandle()).contentFrame();
    partials.push(...await checkFrames(child, frameContext));
  }
  return partials;
}

// The pages `which` names come to `context` without their scripts; a stream is never cut, so
// only pages that end are named.
async function withoutScripts(context, which) {
  await context.route(which, async (route) => {
    const answer = await route.fetch();
    const page = (await answer.text()).replace(/<script[\s\S]*?<\/script>/g, '');
    await route.fulfill({ response: answer, body: page });
  });
}

describe('the pages pass axe-core', () => {
  let server;
  let base;
  let browser;
  let finisher;
  let hostLink;
  const report = [];

  // axe's findings on the page as it stands, put together in a blank page of their own.
  async function audit(page, what) {
    const partials = await checkFrames(page.mainFrame(), { include: [['html']] });
    const results = await finisher.evaluate(([source, parts]) => {
      if (!window.axe) (0, eval)(source);
      return window.axe.finishRun(parts, {});
    }, [axeSource, partials]);
    const faults = results.violations.map((v) => ({ id: v.id, impact: v.impact, where: v.nodes.map((n) => n.target.join(' ')).slice(0, 3) }));
    report.push(`${what}:`, ...faults.map((f) => `  ${f.impact} ${f.id} at ${f.where.join(', ')}`));
    return faults.filter((f) => f.impact === 'serious' || f.impact === 'critical');
  }

  // Whether the document of `frame` has a main landmark and a heading.
  const landmarks = (frame) => frame.evaluate(() => ({
    main: document.querySelectorAll('main, [role="main"]').length,
    heading: document.querySelectorAll('h1, h2, [role="heading"]').length > 0,
  }));

  before(async () => {
    assert.ok(exe, 'FRAMECHAT_EXE must name the server executable');
    fs.mkdirSync(outDir, { recursive: true });
    server = startServer('server-access.log', ['--post-rate', '0', '--address-post-rate', '0']);
    hostLink = new Promise((resolve) => readline.createInterface({ input: server.proc.stdout }).on('line', (line) => {
      const link = /^host: (http:\S+host\.html\?key=[0-9a-f]+)$/.exec(line);
      if (link) resolve(link[1]);
    }));
    base = `http://127.0.0.1:${await server.port}`;
    browser = await launchBrowser();
    finisher = await (await browser.newContext()).newPage();
  });

  after(async () => {
    fs.writeFileSync(path.join(outDir, 'axe.txt'), report.join('\n') + '\n');
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  const people = [
    { name: 'Ann', js: true, options: { viewport: { width: 960, height: 600 } } },
    { name: 'Bob', js: true, options: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true } },
    { name: 'Cy', js: false, options: { viewport: { width: 960, height: 600 } } },
    { name: 'Di', js: false, options: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true } },
  ];
  const pages = {};

  test('the way in, and the page that refuses a name', async () => {
    const context = await browser.newContext({ viewport: { width: 960, height: 600 } });
    const page = await context.newPage();
    await page.goto(`${base}/`);
    assert.deepEqual(await audit(page, 'login.html'), []);
    assert.deepEqual(await landmarks(page.mainFrame()), { main: 1, heading: true });
    await enterRoom(page, base, 'Eve');
    const other = await (await browser.newContext({ viewport: { width: 960, height: 600 } })).newPage();
    await other.goto(`${base}/`);
    await other.locator('input[name="USER"]').fill('Eve');
    await other.locator('button[type="submit"]').click();
    await other.getByRole('heading', { name: 'That name cannot be used' }).waitFor({ timeout: WAIT_MS });
    assert.deepEqual(await audit(other, 'sorry.html'), []);
    assert.deepEqual(await landmarks(other.mainFrame()), { main: 1, heading: true });
    await other.context().close();
    await context.close();
  });

  test('the room, with JavaScript on and off, on a desktop and a phone', async () => {
    for (const { name, js, options } of people) {
      const context = await browser.newContext(options);
      context.setDefaultTimeout(WAIT_MS);
      if (!js) await withoutScripts(context, /\/(frames|banner)\.html/);
      pages[name] = await context.newPage();
      await enterRoom(pages[name], base, name);
    }
    // Enough lines to make the conversation scroll, one to Bob, one with a link.
    const poster = pages.Ann.context();
    for (let i = 1; i <= 30; ++i) {
      const says = i === 29 ? 'notes at https://example.org/notes' : `line ${i}`;
      await postAs(poster, base, 'Ann', says, { whoto: i === 30 ? 'Bob' : 'all' });
    }
    for (const { name, js } of people) {
      const page = pages[name];
      const body = await frameNamed(page, 'body');
      await waitForLine(body, 'Ann says Bob : line 30');
      const banner = await frameNamed(page, 'banner');
      await banner.waitForLoadState('load');
      const what = `the room of ${name}, JavaScript ${js ? 'on' : 'off'}`;
      assert.deepEqual(await audit(page, what), [], what);
      assert.deepEqual(await landmarks(banner), { main: 1, heading: true }, what);
      if (js) {
        assert.deepEqual(await body.evaluate(() => {
          const lines = document.querySelectorAll('.line');
          const live = document.querySelector('[role="log"][aria-live="polite"]');
          return { lines: lines.length > 0, allLive: [...lines].every((line) => live?.contains(line)) };
        }), { lines: true, allLive: true }, what);
      }
    }
  });

  test('the earlier lines and the search, for a person in the room', async () => {
    const page = await pages.Ann.context().newPage();
    for (const address of ['history.html', 'search.html?Q=line']) {
      await page.goto(`${base}/${address}`);
      assert.deepEqual(await audit(page, address), [], address);
      assert.deepEqual(await landmarks(page.mainFrame()), { main: 1, heading: true }, address);
    }
    await page.close();
  });

  test('the host\'s view and join screen, with JavaScript on and off', async () => {
    for (const js of [true, false]) {
      const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
      context.setDefaultTimeout(WAIT_MS);
      // The host link itself is left alone: it answers with a redirect that sets the session.
      if (!js) await withoutScripts(context, /\/(host|join)\.html$/);
      const page = await context.newPage();
      await page.goto(await hostLink);
      await page.waitForURL(/\/host\.html$/);
      for (const address of ['host.html', 'join.html']) {
        if (address !== 'host.html') await page.goto(`${base}/${address}`);
        const what = `${address}, JavaScript ${js ? 'on' : 'off'}`;
        assert.deepEqual(await audit(page, what), [], what);
        assert.deepEqual(await landmarks(page.mainFrame()), { main: 1, heading: true }, what);
      }
      await context.close();
    }
  });
});

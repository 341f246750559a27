// The host's room in a real browser: the program's own browser at start lands in the host view
// (the window's path, driven here by a stand-in browser that writes down what it was asked to
// open); the join screen's QR code reads back as its address; the view works with JavaScript off;
// a line the host deletes leaves a screen that showed it (JavaScript on); and a host removes a
// flooder during a flood while another person's lines keep arriving. The view and the join screen
// pass axe-core with no serious or critical fault. Screenshots of the host view and of the join
// screen on a projector-sized viewport go to the output folder.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { WAIT_MS, bodyText, frameNamed, launchBrowser, outDir, startServer, stopServer, waitForLine } from './room_helpers.js';

// Enters as `name` with JavaScript on and waits until the page's script reads the stream.
async function enter(page, base, name) {
  await page.goto(`${base}/`);
  await page.locator('input[name="USER"]').fill(name);
  await page.locator('button[type="submit"]').click();
  await page.waitForURL(/\/frames\.html\?/, { waitUntil: 'load', timeout: WAIT_MS });
  const body = await frameNamed(page, 'body');
  // Several people enter at once here, on a machine the other tests load too.
  await body.waitForSelector('body[data-stream="open"]', { state: 'attached', timeout: 2 * WAIT_MS });
  return body;
}

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// axe's serious and critical findings on a page without frames.
async function seriousFaults(page) {
  await page.evaluate(axeSource);
  const results = await page.evaluate(() => window.axe.run(document, {}));
  return results.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} at ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`);
}

// Posts `says` as the browser of `context` would, without its pages: a GET with its cookies.
const tryPost = (context, base, name, says) => context.request.get(
  `${base}/banner.html?USER=${encodeURIComponent(name)}&ACTION=says&WHOTO=all&SAYS=${encodeURIComponent(says)}&REPLY=status`,
  { headers: { 'Sec-Fetch-Site': 'same-origin' }, failOnStatusCode: false });

// The host view's row of a person, and a button in it.
const row = (page, name) => page.locator('#people tr', { has: page.locator(`th:text-is("${name}")`) });

describe('the host in a real browser', () => {
  let server;
  let base;
  let browser;
  let hostContext;
  let host;
  const opened = path.join(outDir, 'host-browser-opened.txt');
  const standIn = path.join(outDir, 'host-browser.sh');

  before(async () => {
    fs.rmSync(opened, { force: true });
    fs.writeFileSync(standIn, `#!/bin/sh\nprintf '%s\\n' "$1" > '${opened}'\n`, { mode: 0o700 });
    server = startServer('server-host.log', ['--history', '50', '--post-rate', '5', '--post-burst', '10',
      '--browser', standIn]);
    base = `http://127.0.0.1:${await server.port}`;
    browser = await launchBrowser();
    hostContext = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    host = await hostContext.newPage();
  });

  after(async () => {
    await browser?.close();
    if (server) await stopServer(server);
  });

  test('the program\'s browser at start opens the host view, and the key leaves the address', async () => {
    const deadline = Date.now() + WAIT_MS;
    while (!fs.existsSync(opened) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    const link = fs.readFileSync(opened, 'utf8').trim();
    assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/host\.html\?key=[0-9a-f]{32}$/);
    await host.goto(link);
    assert.equal(new URL(host.url()).search, '', 'the key is gone from the address');
    assert.equal(new URL(host.url()).pathname, '/host.html');
    await host.getByRole('heading', { level: 1 }).waitFor();
    assert.match(await host.getByRole('heading', { level: 1 }).textContent(), /^Host view: /);
    assert.equal(await host.locator('main').count(), 1, 'a main landmark');
    const cookies = await hostContext.cookies();
    const session = cookies.find((c) => c.name.startsWith('framechat_host_'));
    assert.ok(session && session.httpOnly && session.sameSite === 'Strict', JSON.stringify(cookies));
  });

  test('the join screen\'s QR code reads back as its address', async () => {
    const address = (await host.locator('.join .address').first().textContent()).trim();
    const shot = path.join(outDir, 'host-qr.png');
    await host.locator('.join .qr svg').first().screenshot({ path: shot });
    assert.equal(execFileSync('zbarimg', ['--raw', '-q', shot], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim(), address);
    // The full-screen view for a projector: one address, its code, the room and its count.
    const join = await hostContext.newPage();
    await join.goto(`${base}/join.html`);
    assert.equal((await join.locator('.address').textContent()).trim(), address);
    const projected = path.join(outDir, 'join.png');
    await join.screenshot({ path: projected });
    assert.equal(execFileSync('zbarimg', ['--raw', '-q', projected], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim(), address);
    assert.match(await join.locator('.count').textContent(), /^\d+ in the room$/);
    assert.deepEqual(await seriousFaults(join), []);
    await join.close();
  });

  test('with JavaScript off the view\'s forms act and come back to the view', async () => {
    const plain = await browser.newContext({ javaScriptEnabled: false, storageState: await hostContext.storageState() });
    const people = await browser.newContext();
    const dee = await people.newPage();
    await enter(dee, base, 'Dee');
    const view = await plain.newPage();
    await view.goto(`${base}/host.html`);
    await row(view, 'Dee').getByRole('button', { name: 'Mute' }).click();
    await view.waitForURL(`${base}/host.html`);
    assert.match(await row(view, 'Dee').textContent(), /muted/);
    const refused = await tryPost(people, base, 'Dee', 'hello?');
    assert.equal(refused.status(), 403);
    assert.match(await refused.text(), /The host has muted you/);
    await row(view, 'Dee').getByRole('button', { name: 'Unmute' }).click();
    await view.waitForURL(`${base}/host.html`);
    assert.equal((await tryPost(people, base, 'Dee', 'thanks')).status(), 204);
    await plain.close();
    await people.close();
  });

  test('a deleted line leaves a screen that showed it', async () => {
    const people = await browser.newContext();
    const eve = await enter(await people.newPage(), base, 'Eve');
    await tryPost(people, base, 'Eve', 'a line to take back');
    await tryPost(people, base, 'Eve', 'a line that stays');
    await waitForLine(eve, 'Eve says all : a line that stays');
    await host.reload();
    const item = host.locator('#lines li', { hasText: 'a line to take back' });
    await item.getByRole('button', { name: 'Delete' }).click();
    await host.waitForURL(`${base}/host.html`);
    const deadline = Date.now() + WAIT_MS;
    while ((await bodyText(eve)).includes('a line to take back') && Date.now() < deadline)
      await new Promise((r) => setTimeout(r, 50));
    const shown = await bodyText(eve);
    assert.ok(!shown.includes('a line to take back'), shown);
    assert.ok(shown.includes('a line that stays'), shown);
    assert.equal(await host.locator('#lines li', { hasText: 'a line to take back' }).count(), 0);
    await people.close();
  });

  test('a host removes a flooder during a flood while another person\'s lines keep arriving', async () => {
    const flooder = await browser.newContext();
    const poster = await browser.newContext();
    const reader = await browser.newContext();
    await enter(await flooder.newPage(), base, 'Flood');
    await enter(await poster.newPage(), base, 'Gus');
    const readerBody = await enter(await reader.newPage(), base, 'Hal');
    // The flood: as fast as the room answers, whatever it answers.
    let flooding = true;
    const statuses = [];
    const flood = (async () => {
      for (let n = 0; flooding; ++n) statuses.push((await tryPost(flooder, base, 'Flood', `flood ${n}`)).status());
    })();
    // The view follows the room by itself: the flooder's row comes without a reload.
    await host.reload();
    await row(host, 'Flood').waitFor({ timeout: WAIT_MS });
    let said = 0;
    const gus = async () => { await tryPost(poster, base, 'Gus', `steady ${++said}`); };
    await gus();
    await waitForLine(readerBody, `Gus says all : steady ${said}`);
    await row(host, 'Flood').getByRole('button', { name: 'Remove', exact: true }).click();
    await host.waitForURL(`${base}/host.html`);
    await waitForLine(readerBody, 'Flood was removed by the host');
    const before = statuses.length;
    for (let i = 0; i < 3; ++i) {
      await gus();
      await waitForLine(readerBody, `Gus says all : steady ${said}`);
    }
    flooding = false;
    await flood;
    assert.ok(before > 0, 'the flood was on when the host removed the flooder');
    assert.equal(statuses.at(-1), 403, 'the removed flooder posts nothing');
    assert.match(await host.locator('#bans').textContent(), /Flood \(127\.0\.0\.1\), until/);
    assert.deepEqual(await seriousFaults(host), []);
    await host.screenshot({ path: path.join(outDir, 'host.png') });
    for (const context of [flooder, poster, reader]) await context.close();
  });
});

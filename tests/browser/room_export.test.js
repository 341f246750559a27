// The transcript out, against a running room: people with names in several scripts post lines
// with markup, controls and characters past the BMP through Chromium, and `framechat --export`
// reads the room's live file while the server goes on. The JSON is parsed back and compared with
// what was posted; the text and the HTML page show the same lines, the page with every value
// escaped; --since and --until pick lines by their time; a bad date is one line and status 2.
//
// Environment as for the other browser tests (run.sh sets it). Every wait is bounded.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WAIT_MS, enterRoom, exe, frameNamed, launchBrowser, outDir, startServer, stopServer, waitForLine } from './room_helpers.js';

// Runs the export as a person would, beside the running server.
function exportRoom(stateDir, ...args) {
  const run = spawnSync(exe, ['--state-dir', stateDir, '--export', ...args], { encoding: 'utf8', timeout: WAIT_MS });
  return { status: run.status, out: run.stdout, err: run.stderr };
}

// A page shows a run of white space, a tab too, as one blank.
const asShown = (text) => text.replace(/\s+/g, ' ');

// Posts a line with JavaScript on: the picks, then the line, then Enter.
async function say(page, { action = 'says', whoto = 'all', says }) {
  const banner = await frameNamed(page, 'banner');
  await banner.locator('select[name="ACTION"]').selectOption(action);
  await banner.locator('select[name="WHOTO"]').selectOption(whoto);
  await banner.locator('input[name="SAYS"]').fill(says);
  await banner.locator('input[name="SAYS"]').press('Enter');
}

describe('the transcript exported from a running room', () => {
  let browser;
  let stateDir;
  let server;

  before(async () => {
    fs.mkdirSync(outDir, { recursive: true });
    stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'framechat-export-'));
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
    if (stateDir) fs.rmSync(stateDir, { recursive: true, force: true });
  });

  test('gives back every line as it was posted, in each format, while the server runs', async () => {
    server = startServer('server-export.log', ['--state-dir', stateDir, '--post-rate', '0']);
    const base = `http://127.0.0.1:${await server.port}`;
    const names = ['Zoë Ray', 'Дмитрий', '李雷', 'مريم'];
    const pages = {};
    for (const name of names) {
      const context = await browser.newContext();
      context.setDefaultTimeout(WAIT_MS);
      pages[name] = await context.newPage();
      await enterRoom(pages[name], base, name);
      await pages[name].waitForLoadState('load', { timeout: WAIT_MS });
      const body = await frameNamed(pages[name], 'body');
      await body.waitForSelector('body[data-stream="open"]', { state: 'attached', timeout: WAIT_MS });
    }
    // [poster, action, addressee, what is typed, what the room keeps of it]
    const posts = [
      ['Zoë Ray', 'says', 'all', '<b>bold</b> & "quoted" \'single\' </div><script>alert(1)</script>'],
      ['Дмитрий', 'asks', 'Zoë Ray', 'Привет, мир? 😀 𝒜 \\ back\\slash'],
      ['李雷', 'shouts', 'مريم', '你好 &amp; &lt;br&gt; {"json": [1, null]}'],
      // Controls are taken out by the room (a tab stays); the export gives what the room kept.
      ['مريم', 'says', 'all', 'a\u0001b\u001bc\u007fd\u0085e\u202ef\u2068g\th', 'abcdefg\th'],
    ];
    const started = Date.now();
    for (const [poster, action, whoto, says, kept = says] of posts) {
      await say(pages[poster], { action, whoto, says });
      await waitForLine(await frameNamed(pages['Zoë Ray'], 'body'), asShown(`${poster} ${action} ${whoto} : ${kept}`));
    }
    const ended = Date.now();

    const jsonl = exportRoom(stateDir, 'jsonl');
    assert.equal(jsonl.status, 0, jsonl.err);
    const exported = jsonl.out.split('\n').filter(Boolean).map((line) => JSON.parse(line));
    assert.ok(jsonl.out.endsWith('\n'));
    assert.ok([...jsonl.out].every((c) => c === '\n' || (c >= ' ' && c <= '~')), 'the JSON is plain ASCII');
    const entries = exported.filter((line) => line.action === 'enters');
    assert.deepEqual(entries.map((line) => line.name), names, 'every entry, in order');
    const said = exported.filter((line) => line.action !== 'enters');
    assert.deepEqual(said.map(({ name, action, addressee, text, address }) => ({ name, action, addressee, text, address })),
      posts.map(([name, action, addressee, says, kept = says]) => ({ name, action, addressee, text: kept, address: '127.0.0.1' })));
    for (const line of exported) {
      assert.match(line.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      assert.ok(Date.parse(line.time) <= ended + 1000, line.time);
    }
    for (const line of said) assert.ok(Date.parse(line.time) >= started - 1000, line.time);

    const text = exportRoom(stateDir, 'text');
    assert.equal(text.status, 0, text.err);
    const textLines = text.out.split('\n').filter(Boolean);
    assert.equal(textLines.length, exported.length);
    assert.match(textLines.at(-4), /^\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\) Zoë Ray says all : <b>bold<\/b> & "quoted"/);
    assert.ok(textLines.at(-1).endsWith('مريم says all : abcdefg\th'), textLines.at(-1));

    // The page, opened in the browser, shows each line's text as it was, and runs none of it.
    const html = exportRoom(stateDir, 'html');
    assert.equal(html.status, 0, html.err);
    assert.ok(!html.out.includes('<script>') && !html.out.includes('<b>bold'), 'markup is escaped');
    const reader = await browser.newPage();
    const dialogs = [];
    reader.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
    await reader.setContent(html.out);
    const shown = await reader.locator('.line').allInnerTexts();
    assert.equal(shown.length, exported.length);
    posts.forEach(([poster, action, whoto, says, kept = says], i) => {
      assert.ok(shown[names.length + i].endsWith(asShown(`${poster} ${action} ${whoto} : ${kept}`)), shown[names.length + i]);
    });
    assert.deepEqual(dialogs, []);
    await reader.screenshot({ path: path.join(outDir, 'export-html.png') });
    await reader.close();

    // By time: from the second post on, before the last, and nothing past the end.
    const range = exportRoom(stateDir, 'jsonl', '--since', said[1].time, '--until', said[3].time);
    assert.equal(range.status, 0, range.err);
    assert.deepEqual(range.out.split('\n').filter(Boolean).map((line) => JSON.parse(line).text), [said[1].text, said[2].text]);
    const later = exportRoom(stateDir, 'text', '--since', new Date(ended + 60_000).toISOString());
    assert.deepEqual([later.status, later.out], [0, '']);
    const today = new Date(started).toISOString().slice(0, 10);
    const wholeDay = exportRoom(stateDir, 'jsonl', '--since', today, '--until', today);
    assert.equal(wholeDay.out.split('\n').filter(Boolean).length, exported.length, 'a date takes in its whole day');

    const bad = exportRoom(stateDir, 'jsonl', '--since', 'last tuesday');
    assert.equal(bad.status, 2);
    assert.equal(bad.out, '');
    assert.equal(bad.err.split('\n').filter(Boolean).length, 1, bad.err);
    assert.match(bad.err, /--since takes an ISO 8601 date.*"last tuesday"/);

    // The server went on meanwhile: a line posted after the exports is stored and exported too.
    await say(pages['李雷'], { says: 'still here' });
    await waitForLine(await frameNamed(pages['Zoë Ray'], 'body'), '李雷 says all : still here');
    const again = exportRoom(stateDir, 'jsonl');
    assert.equal(JSON.parse(again.out.trim().split('\n').at(-1)).text, 'still here');
    await stopServer(server);
  });
});

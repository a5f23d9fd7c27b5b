// End-to-end tests of brindle-dap driven by the DAP client of
// @vscode/debugadapter-testsupport.  BRINDLE_DAP and BRINDLE name the
// adapter and the interpreter; everything talks over loopback on ports
// the system picks.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const cp = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const ADAPTER = process.env.BRINDLE_DAP;
const BRINDLE = process.env.BRINDLE;
const FIXTURES = path.join(__dirname, 'fixtures');
const APP = path.join(FIXTURES, 'app.lua');
const LOOP = path.join(FIXTURES, 'loop.lua');
const TEST_TIMEOUT = 60000;

// Each test gets a home folder of its own, so the servers' connection
// files never point one test's host at another test's adapter.
function freshHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'brindle-dap-test-'));
}

function newClient(home) {
  const env = Object.assign({}, process.env, { HOME: home });
  if (process.env.BRINDLE_DAP_TEST_LOG) env.BRINDLE_DAP_LOG = process.env.BRINDLE_DAP_TEST_LOG;
  const dc = new DebugClient('/usr/bin/env', ADAPTER, 'brindle', { env });
  dc.defaultTimeout = 30000;
  return dc;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function stopLocation(dc) {
  const st = await dc.stackTraceRequest({ threadId: 1 });
  return st.body.stackFrames;
}

async function variablesOf(dc, ref) {
  const r = await dc.variablesRequest({ variablesReference: ref });
  const byName = {};
  for (const v of r.body.variables) byName[v.name] = v;
  return byName;
}

async function localsOf(dc, frameId) {
  const scopes = await dc.scopesRequest({ frameId });
  const locals = scopes.body.scopes.find((s) => s.name === 'Locals');
  assert.ok(locals, 'a Locals scope');
  return variablesOf(dc, locals.variablesReference);
}

// Initializes, launches `args` stopping at the first line and finishes the
// configuration; resolves to that stop.
async function launchToEntry(dc, args) {
  await dc.initializeRequest({ adapterID: 'brindle' });
  await Promise.all([
    dc.waitForEvent('initialized'),
    dc.launchRequest(Object.assign({ cwd: FIXTURES, brindlePath: BRINDLE, stopOnEntry: true }, args)),
  ]);
  const stopped = dc.waitForEvent('stopped');
  await dc.configurationDoneRequest();
  return stopped;
}

async function expectFailure(promise, pattern) {
  await assert.rejects(promise, (err) => {
    assert.match(String(err.message), pattern);
    return true;
  });
}

test('launch: breakpoint, stack, variables, evaluate, stepping, setVariable, exit', { timeout: TEST_TIMEOUT }, async () => {
  const home = freshHome();
  const dc = newClient(home);
  await dc.start();
  try {
    const init = await dc.initializeRequest({ adapterID: 'brindle', linesStartAt1: true, columnsStartAt1: true, pathFormat: 'path' });
    assert.strictEqual(init.body.supportsConfigurationDoneRequest, true);
    assert.strictEqual(init.body.supportsSetVariable, true);

    const outputs = [];
    dc.on('output', (e) => outputs.push(e.body));
    const exited = dc.waitForEvent('exited', 40000);
    const terminated = dc.waitForEvent('terminated', 40000);

    await Promise.all([
      dc.waitForEvent('initialized'),
      dc.launchRequest({ program: APP, cwd: FIXTURES, brindlePath: BRINDLE }),
    ]);
    const bp = await dc.setBreakpointsRequest({ source: { path: APP }, breakpoints: [{ line: 9 }] });
    assert.strictEqual(bp.body.breakpoints.length, 1);
    assert.strictEqual(bp.body.breakpoints[0].verified, true);
    assert.strictEqual(bp.body.breakpoints[0].line, 9);
    const stopped = dc.waitForEvent('stopped');
    await dc.configurationDoneRequest();
    const ev = await stopped;
    assert.strictEqual(ev.body.reason, 'breakpoint');

    const threads = await dc.threadsRequest();
    assert.deepStrictEqual(threads.body.threads.map((t) => t.name), ['main']);

    // One-based lines and the file's real path.
    let frames = await stopLocation(dc);
    assert.strictEqual(frames[0].line, 9);
    assert.strictEqual(frames[0].source.path, APP);
    assert.strictEqual(frames[0].name, 'main chunk');

    // Locals, with a table opened two levels deep.
    const locals = await localsOf(dc, frames[0].id);
    assert.strictEqual(locals.n.value, '10');
    assert.strictEqual(locals.t.value, 'table');
    assert.strictEqual(locals.add.value, 'function');
    assert.ok(!('(for index)' in locals));
    assert.ok(locals.t.variablesReference > 0);
    const t = await variablesOf(dc, locals.t.variablesReference);
    assert.strictEqual(t.name.value, '"box"');
    assert.strictEqual(t.size.value, '3');
    assert.ok(t.inner.variablesReference > 0);
    const inner = await variablesOf(dc, t.inner.variablesReference);
    assert.strictEqual(inner.x.value, '1');

    // Evaluation: variable paths, expressions over locals, calls, errors.
    const cases = [
      ['t.size', '3'],
      ['n + 1', '11'],
      ['add(n, 2) * 2', '24'],
      ['#t.name', '3'],
      ['t.inner', 'table'],
      ['nosuch', 'nil'],
    ];
    for (const [expression, result] of cases) {
      const r = await dc.evaluateRequest({ expression, frameId: frames[0].id, context: 'watch' });
      assert.strictEqual(r.body.result, result, expression);
    }
    const tableResult = await dc.evaluateRequest({ expression: 't.inner', frameId: frames[0].id, context: 'repl' });
    const innerViaEval = await variablesOf(dc, tableResult.body.variablesReference);
    assert.strictEqual(innerViaEval.x.value, '1');
    await expectFailure(dc.evaluateRequest({ expression: '1 +', frameId: frames[0].id, context: 'repl' }), /eval|expected|near/);
    await expectFailure(dc.evaluateRequest({ expression: 'error("boom")', frameId: frames[0].id, context: 'repl' }), /boom/);
    // Only the debug console runs statements; a watch does not assign.
    await expectFailure(dc.evaluateRequest({ expression: 'zz = 1', frameId: frames[0].id, context: 'watch' }), /near|expected/);
    assert.strictEqual((await dc.evaluateRequest({ expression: 'zz', frameId: frames[0].id, context: 'watch' })).body.result, 'nil');

    // Step in: into add, two frames, the caller's locals still readable.
    let next = dc.waitForEvent('stopped');
    await dc.stepInRequest({ threadId: 1 });
    assert.strictEqual((await next).body.reason, 'step');
    await expectFailure(dc.variablesRequest({ variablesReference: locals.t.variablesReference }), /earlier stop/);
    frames = await stopLocation(dc);
    assert.strictEqual(frames[0].line, 3);
    assert.strictEqual(frames[0].name, 'add');
    assert.strictEqual(frames[1].line, 9);
    const callerLocals = await localsOf(dc, frames[1].id);
    assert.strictEqual(callerLocals.n.value, '10');
    const a = await dc.evaluateRequest({ expression: 'a + b', frameId: frames[0].id, context: 'repl' });
    assert.strictEqual(a.body.result, '15');
    const inCaller = await dc.evaluateRequest({ expression: 'n * 2', frameId: frames[1].id, context: 'repl' });
    assert.strictEqual(inCaller.body.result, '20');

    // Step over to the return, change the local it returns.
    next = dc.waitForEvent('stopped');
    await dc.nextRequest({ threadId: 1 });
    assert.strictEqual((await next).body.reason, 'step');
    frames = await stopLocation(dc);
    assert.strictEqual(frames[0].line, 4);
    const scopes = await dc.scopesRequest({ frameId: frames[0].id });
    const localsRef = scopes.body.scopes.find((s) => s.name === 'Locals').variablesReference;
    assert.strictEqual((await variablesOf(dc, localsRef)).sum.value, '15');
    const set = await dc.setVariableRequest({ variablesReference: localsRef, name: 'sum', value: '100' });
    assert.strictEqual(set.body.value, '100');
    await expectFailure(dc.setVariableRequest({ variablesReference: localsRef, name: 'sum', value: 'not a value' }), /number, a quoted string or nil/);

    // Step out: back in the main chunk; the changed value was returned.
    next = dc.waitForEvent('stopped');
    await dc.stepOutRequest({ threadId: 1 });
    assert.strictEqual((await next).body.reason, 'step');
    frames = await stopLocation(dc);
    assert.strictEqual(frames[0].name, 'main chunk');
    assert.ok(frames[0].line === 9 || frames[0].line === 10, `line ${frames[0].line}`);
    if (frames[0].line === 9) {
      next = dc.waitForEvent('stopped');
      await dc.nextRequest({ threadId: 1 });
      await next;
    }
    const r = await dc.evaluateRequest({ expression: 'r', frameId: 1, context: 'repl' });
    assert.strictEqual(r.body.result, '100');

    // A table field through the variables view.
    const locals2 = await localsOf(dc, 1);
    const setField = await dc.setVariableRequest({ variablesReference: locals2.t.variablesReference, name: 'size', value: '7' });
    assert.strictEqual(setField.body.value, '7');

    // Globals are there too.
    const scopes2 = await dc.scopesRequest({ frameId: 1 });
    const globals = await variablesOf(dc, scopes2.body.scopes.find((s) => s.name === 'Globals').variablesReference);
    assert.strictEqual(globals.print.value, 'native function');
    assert.ok(!('__brindle_dap' in globals));

    await dc.continueRequest({ threadId: 1 });
    const ex = await exited;
    assert.strictEqual(ex.body.exitCode, 3);
    await terminated;
    const text = outputs.filter((o) => o.category === 'stdout').map((o) => o.output).join('');
    const errors = outputs.filter((o) => o.category === 'stderr').map((o) => o.output).join('');
    assert.strictEqual(errors, '');
    assert.match(text, /result\t100\t7\n/);
    assert.match(text, /counter\t6\n/);
  } finally {
    await dc.stop();
  }
});

test('launch: stop on entry, pause, terminate', { timeout: TEST_TIMEOUT }, async () => {
  const dc = newClient(freshHome());
  await dc.start();
  try {
    assert.strictEqual((await launchToEntry(dc, { program: 'loop.lua' })).body.reason, 'entry');
    await expectFailure(dc.attachRequest({ port: 1 }), /debugged already/);
    const frames = await stopLocation(dc);
    assert.strictEqual(frames[0].line, 3);
    assert.strictEqual(frames[0].source.path, LOOP);

    await dc.continueRequest({ threadId: 1 });
    const stopped = dc.waitForEvent('stopped');
    await dc.pauseRequest({ threadId: 1 });
    assert.strictEqual((await stopped).body.reason, 'pause');
    // Paused at once or after some rounds: past the first line either way.
    const paused = await stopLocation(dc);
    assert.ok(paused[0].line >= 4 && paused[0].line <= 12, `line ${paused[0].line}`);
    const flag = await dc.evaluateRequest({ expression: 'stop', frameId: 1, context: 'hover' });
    assert.strictEqual(flag.body.result, 'false');

    const terminated = dc.waitForEvent('terminated');
    await dc.terminateRequest({});
    await terminated;
  } finally {
    await dc.stop();
  }
});

test('conditions, hit counts and log messages of breakpoints', { timeout: TEST_TIMEOUT }, async () => {
  const dc = newClient(freshHome());
  await dc.start();
  const consoleText = [];
  dc.on('output', (e) => { if (e.body.category === 'console') consoleText.push(e.body.output); });
  try {
    await dc.initializeRequest({ adapterID: 'brindle' });
    await Promise.all([
      dc.waitForEvent('initialized'),
      dc.launchRequest({ program: LOOP, cwd: FIXTURES, brindlePath: BRINDLE }),
    ]);
    // Line 10 runs in rounds 3, 10, 17, 24, ...; line 8 in every round.
    const set = await dc.setBreakpointsRequest({
      source: { path: LOOP },
      breakpoints: [{ line: 8, logMessage: 'round {rounds}: {rounds % 7}' }, { line: 10, condition: 'rounds > 20' }],
    });
    assert.ok(set.body.breakpoints.every((b) => b.verified));
    let stopped = dc.waitForEvent('stopped');
    await dc.configurationDoneRequest();
    assert.strictEqual((await stopped).body.reason, 'breakpoint');
    assert.strictEqual((await dc.evaluateRequest({ expression: 'rounds', frameId: 1 })).body.result, '24');
    const logged = consoleText.join('');
    assert.match(logged, /^round 1: 1\nround 2: 2\nround 3: 3\n/m);
    assert.match(logged, /round 24: 3\n/);

    const bad = await dc.setBreakpointsRequest({ source: { path: LOOP }, breakpoints: [{ line: 10, hitCondition: 'often' }] });
    assert.strictEqual(bad.body.breakpoints[0].verified, false);
    // Counting starts again: the second arrival after this stop stops.
    await dc.setBreakpointsRequest({ source: { path: LOOP }, breakpoints: [{ line: 10, hitCondition: '>= 2' }] });
    stopped = dc.waitForEvent('stopped');
    await dc.continueRequest({ threadId: 1 });
    assert.strictEqual((await stopped).body.reason, 'breakpoint');
    assert.strictEqual((await dc.evaluateRequest({ expression: 'rounds', frameId: 1 })).body.result, '38');

    // A condition that fails stops and says why.
    await dc.setBreakpointsRequest({ source: { path: LOOP }, breakpoints: [{ line: 10, condition: 'nosuch.field > 1' }] });
    stopped = dc.waitForEvent('stopped');
    await dc.continueRequest({ threadId: 1 });
    await stopped;
    assert.match(consoleText.join(''), /condition failed: .*nosuch/);
    assert.strictEqual((await dc.evaluateRequest({ expression: 'rounds', frameId: 1 })).body.result, '45');

    await dc.evaluateRequest({ expression: 'stop = true', frameId: 1, context: 'repl' });
    await dc.setBreakpointsRequest({ source: { path: LOOP }, breakpoints: [] });
    const exited = dc.waitForEvent('exited');
    await dc.continueRequest({ threadId: 1 });
    assert.strictEqual((await exited).body.exitCode, 0);
  } finally {
    await dc.stop();
  }
});

test('attach to a running host, stop it at a breakpoint, let it finish', { timeout: TEST_TIMEOUT }, async () => {
  const home = freshHome();
  const port = await freePort();
  const host = cp.spawn(BRINDLE, [`--debug=${port}`, LOOP], {
    cwd: FIXTURES, env: Object.assign({}, process.env, { HOME: home }), stdio: ['ignore', 'pipe', 'pipe'],
  });
  let hostOut = '';
  host.stdout.on('data', (d) => { hostOut += d; });
  const hostExit = new Promise((resolve) => host.on('exit', (code) => resolve(code)));
  const dc = newClient(home);
  await dc.start();
  const outputs = [];
  dc.on('output', (e) => outputs.push(e.body));
  try {
    await dc.initializeRequest({ adapterID: 'brindle' });
    // The host may still be starting: attach retries until it listens.
    await Promise.all([
      dc.waitForEvent('initialized'),
      dc.attachRequest({ host: '127.0.0.1', port, cwd: FIXTURES }),
    ]);
    await dc.setBreakpointsRequest({ source: { path: LOOP }, breakpoints: [{ line: 10 }] });
    const stopped = dc.waitForEvent('stopped', 20000);
    await dc.configurationDoneRequest();
    assert.strictEqual((await stopped).body.reason, 'breakpoint');
    const frames = await stopLocation(dc);
    assert.strictEqual(frames[0].line, 10);
    assert.strictEqual(frames[0].source.path, LOOP);
    const locals = await localsOf(dc, frames[0].id);
    assert.strictEqual(locals.x.value, '3');

    // A statement in the debug console ends the host's loop.
    const r = await dc.evaluateRequest({ expression: 'stop = true', frameId: frames[0].id, context: 'repl' });
    assert.strictEqual(r.body.result, '');
    await dc.setBreakpointsRequest({ source: { path: LOOP }, breakpoints: [] });
    const terminated = dc.waitForEvent('terminated', 20000);
    await dc.continueRequest({ threadId: 1 });
    // The host ends, its server with it: the session ends cleanly.
    await terminated;
    assert.strictEqual(await hostExit, 0);
    assert.match(hostOut, /rounds done\ttrue/);
    // What the host sends to the debugger reaches the debug console.
    const sent = outputs.filter((o) => o.category === 'stdout').map((o) => o.output).join('');
    assert.match(sent, /rounds done\ttrue\n/);
  } finally {
    await dc.stop();
    host.kill('SIGKILL');
  }
});

test('a host left stopped by a vanished debugger is picked up; detaching lets it run', { timeout: TEST_TIMEOUT }, async () => {
  const home = freshHome();
  const port = await freePort();
  // A relative script name: found on disk only from the right folder.
  const host = cp.spawn(BRINDLE, [`--debug=${port}`, 'loop.lua'], {
    cwd: FIXTURES, env: Object.assign({}, process.env, { HOME: home }), stdio: 'ignore',
  });
  let exited = false;
  host.on('exit', () => { exited = true; });
  const first = newClient(home);
  const second = newClient(home);
  try {
    await first.start();
    await first.initializeRequest({ adapterID: 'brindle' });
    await Promise.all([first.waitForEvent('initialized'), first.attachRequest({ port, cwd: FIXTURES })]);
    await first.setBreakpointsRequest({ source: { path: LOOP }, breakpoints: [{ line: 10 }] });
    const stopped = first.waitForEvent('stopped', 20000);
    await first.configurationDoneRequest();
    await stopped;
    // The first debugger dies with the host stopped at its breakpoint.
    first.stopAdapter();

    await second.start();
    await second.initializeRequest({ adapterID: 'brindle' });
    await Promise.all([second.waitForEvent('initialized'), second.attachRequest({ port, stopOnEntry: true, cwd: home })]);
    const entry = second.waitForEvent('stopped', 20000);
    await second.configurationDoneRequest();
    assert.strictEqual((await entry).body.reason, 'entry');
    const frames = await stopLocation(second);
    assert.ok(frames[0].line >= 6 && frames[0].line <= 11, `line ${frames[0].line}`);
    // Not on disk from this folder: the copy the host sent.
    const src = frames[0].source;
    assert.strictEqual(src.path, undefined);
    assert.ok(src.sourceReference > 0);
    const content = await second.sourceRequest({ source: src, sourceReference: src.sourceReference });
    assert.strictEqual(content.body.content, fs.readFileSync(LOOP, 'utf8'));
    const loaded = await second.customRequest('loadedSources');
    assert.ok(loaded.body.sources.some((s) => s.name === 'loop.lua'));

    await second.disconnectRequest({});
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.strictEqual(exited, false, 'the host goes on after the debugger left');
  } finally {
    host.kill('SIGKILL');
    // The adapters have ended with the disconnect: nothing to ask them.
    first.stopAdapter();
    second.stopAdapter();
  }
});

test('the program disappearing while stopped ends the session', { timeout: TEST_TIMEOUT }, async () => {
  const dc = newClient(freshHome());
  await dc.start();
  try {
    await launchToEntry(dc, { program: APP });
    const exited = dc.waitForEvent('exited', 20000);
    const terminated = dc.waitForEvent('terminated', 20000);
    // The program ends in the middle of the evaluation.
    await dc.evaluateRequest({ expression: 'os.exit(5)', frameId: 1, context: 'repl' }).catch(() => {});
    assert.strictEqual((await exited).body.exitCode, 5);
    await terminated;
    await expectFailure(dc.stackTraceRequest({ threadId: 1 }), /not connected|running/);
  } finally {
    await dc.stop();
  }
});

// Raw protocol: bytes the DAP client library would never send.
function rawAdapter(home) {
  const child = cp.spawn(ADAPTER, [], { env: Object.assign({}, process.env, { HOME: home }), stdio: ['pipe', 'pipe', 'pipe'] });
  let buffer = Buffer.alloc(0);
  const messages = [];
  const waiters = [];
  child.stdout.on('data', (d) => {
    buffer = Buffer.concat([buffer, d]);
    for (;;) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) break;
      const m = /Content-Length: (\d+)/.exec(buffer.slice(0, end).toString());
      const len = Number(m[1]);
      if (buffer.length < end + 4 + len) break;
      messages.push(JSON.parse(buffer.slice(end + 4, end + 4 + len).toString()));
      buffer = buffer.slice(end + 4 + len);
      while (waiters.length) waiters.shift()();
    }
  });
  const exit = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return {
    child,
    exit,
    sendRaw(text) { child.stdin.write(text); },
    send(obj) {
      const body = JSON.stringify(obj);
      child.stdin.write(`Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    },
    async response(seq, timeout = 15000) {
      const deadline = Date.now() + timeout;
      for (;;) {
        const found = messages.find((m) => m.type === 'response' && m.request_seq === seq);
        if (found) return found;
        if (Date.now() > deadline) throw new Error(`no response to request ${seq}`);
        await new Promise((resolve) => { waiters.push(resolve); setTimeout(resolve, 100); });
      }
    },
  };
}

test('bad input gets error responses, never a hang', { timeout: TEST_TIMEOUT }, async () => {
  const a = rawAdapter(freshHome());
  try {
    // Before initialize.
    a.send({ seq: 1, type: 'request', command: 'threads' });
    let r = await a.response(1);
    assert.strictEqual(r.success, false);
    assert.match(r.message, /initialize/);

    // Not JSON, and JSON that is not a request.
    a.sendRaw('Content-Length: 9\r\n\r\n{"seq": 2');
    r = await a.response(0);
    assert.strictEqual(r.success, false);
    a.send({ seq: 3, type: 'event', event: 'x' });
    assert.strictEqual((await a.response(3)).success, false);

    a.send({ seq: 4, type: 'request', command: 'initialize', arguments: { adapterID: 'brindle' } });
    assert.strictEqual((await a.response(4)).success, true);

    const cases = [
      [{ command: 'initialize' }, /already/],
      [{ command: 'frobnicate' }, /unknown request 'frobnicate'/],
      [{ command: 'stackTrace', arguments: { threadId: 1 } }, /launch or attach first/],
      [{ command: 'continue', arguments: { threadId: 1 } }, /launch or attach first/],
      [{ command: 'launch', arguments: {} }, /'program'/],
      [{ command: 'launch', arguments: { program: APP, brindlePath: '/nonexistent/brindle' } }, /cannot run/],
      [{ command: 'launch', arguments: { program: APP, brindlePath: BRINDLE, cwd: '/nonexistent/folder' } }, /cannot change to the folder/],
      [{ command: 'launch', arguments: { program: APP, args: 'x' } }, /'args' must be a list/],
      [{ command: 'attach', arguments: { port: 70000 } }, /port/],
      [{ command: 'setBreakpoints', arguments: {} }, /'source'/],
      [{ command: 'setBreakpoints', arguments: { source: { path: 7 } } }, /no path/],
      [{ command: 'source', arguments: { sourceReference: 99 } }, /no such source/],
      [{ command: 'setExceptionBreakpoints', arguments: { filters: ['all'] } }, /no exception filters/],
    ];
    let seq = 10;
    for (const [req, pattern] of cases) {
      seq++;
      a.send(Object.assign({ seq, type: 'request' }, req));
      const resp = await a.response(seq);
      assert.strictEqual(resp.success, false, JSON.stringify(req));
      assert.match(resp.message, pattern, JSON.stringify(req));
    }

    // Nothing listens on the port: a bounded wait, then an error.
    const port = await freePort();
    a.send({ seq: 50, type: 'request', command: 'attach', arguments: { port, timeout: 500 } });
    const att = await a.response(50);
    assert.strictEqual(att.success, false);
    assert.match(att.message, /cannot reach/);

    a.send({ seq: 51, type: 'request', command: 'disconnect', arguments: {} });
    assert.strictEqual((await a.response(51)).success, true);
    assert.strictEqual(await a.exit, 0);
  } finally {
    a.child.kill('SIGKILL');
  }
});

test('an unreadable header or a closed input ends the adapter cleanly', { timeout: TEST_TIMEOUT }, async () => {
  for (const bytes of ['Content-Length: lots\r\n\r\n{}', 'Content-Length: 999999999999\r\n\r\n', 'X-Other: 1\r\n\r\n{}']) {
    const a = rawAdapter(freshHome());
    a.sendRaw(bytes);
    assert.strictEqual(await a.exit, 0, JSON.stringify(bytes));
  }
  const a = rawAdapter(freshHome());
  a.child.stdin.end();
  assert.strictEqual(await a.exit, 0);
});

test('a launched program does not outlive a killed adapter', { timeout: TEST_TIMEOUT }, async () => {
  const a = rawAdapter(freshHome());
  try {
    a.send({ seq: 1, type: 'request', command: 'initialize', arguments: { adapterID: 'brindle' } });
    await a.response(1);
    a.send({ seq: 2, type: 'request', command: 'launch', arguments: { program: APP, cwd: FIXTURES, brindlePath: BRINDLE } });
    assert.strictEqual((await a.response(2)).success, true);
    const pids = cp.execFileSync('ps', ['-o', 'pid=', '--ppid', String(a.child.pid)]).toString().trim().split(/\s+/).map(Number);
    assert.strictEqual(pids.length, 1);
    a.child.kill('SIGKILL');
    await a.exit;
    const alive = () => { try { process.kill(pids[0], 0); return true; } catch (e) { return false; } };
    for (let i = 0; i < 100 && alive(); i++) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.strictEqual(alive(), false, 'the program ended with its adapter');
  } finally {
    a.child.kill('SIGKILL');
  }
});

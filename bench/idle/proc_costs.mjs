// CPU and wake-ups of a process tree, read from /proc: a mark holds, for
// every process and every thread, its CPU ticks (utime + stime) and its
// context switches (voluntary + involuntary, the wake-ups); the figures
// between two marks are per second of the time between them.
import fs from "node:fs";

// Linux reports utime and stime in clock ticks of 1/100 s on every platform
// this runs on (sysconf(_SC_CLK_TCK) is 100).
const TICKS_PER_SECOND = 100;

function read(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return null;
  }
}

// utime + stime of /proc/.../stat; the process's own covers its ended
// threads as well.
function ticksOf(statText) {
  const fields = statText.slice(statText.lastIndexOf(")") + 2).split(" ");
  return Number(fields[11]) + Number(fields[12]);
}

// Context switches: all of them (the wake-ups), and the voluntary ones
// alone (the thread slept and was woken; the involuntary ones grow with what
// else the machine runs).
function switchesOf(statusText) {
  const v = /^voluntary_ctxt_switches:\s+(\d+)/m.exec(statusText);
  const n = /^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(statusText);
  const voluntary = v ? Number(v[1]) : 0;
  return { all: voluntary + (n ? Number(n[1]) : 0), voluntary };
}

/** The pids of `pid`'s descendants (the web view's processes). */
export function descendants(pid) {
  const parent = new Map();
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    const stat = read(`/proc/${d}/stat`);
    if (stat) parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
  }
  const out = [];
  const walk = (p) => {
    for (const [child, pp] of parent) if (pp === p) { out.push(child); walk(child); }
  };
  walk(pid);
  return out;
}

export function comm(pid) {
  return (read(`/proc/${pid}/comm`) || "?").trim();
}

/** A reading of process `pid` and each of its threads now, or null once gone. */
export function markProcess(pid) {
  const stat = read(`/proc/${pid}/stat`);
  if (!stat) return null;
  const threads = {};
  let tids = [];
  try {
    tids = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return null;
  }
  for (const tid of tids) {
    const tstat = read(`/proc/${pid}/task/${tid}/stat`);
    const tstatus = read(`/proc/${pid}/task/${tid}/status`);
    if (!tstat || !tstatus) continue;
    const sw = switchesOf(tstatus);
    threads[tid] = { name: (read(`/proc/${pid}/task/${tid}/comm`) || "?").trim(), ticks: ticksOf(tstat), switches: sw.all, voluntary: sw.voluntary };
  }
  return { pid, comm: comm(pid), ticks: ticksOf(stat), threads };
}

/** Readings of `pid` and its descendants, at one moment. */
export function markTree(pid) {
  const procs = {};
  for (const p of [pid, ...descendants(pid)]) {
    const m = markProcess(p);
    if (m) procs[p] = m;
  }
  return { at: performance.now(), procs };
}

const r2 = (v) => Math.round(v * 100) / 100;

/**
 * Per process kind (its comm: the program, WebKitWebProcess, ...): CPU as %
 * of one core, wake-ups a second and voluntary wake-ups a second between two marks, and the same for
 * each thread name. A thread that started in between counts from 0; one
 * that ended in between is missing from the thread figures (its CPU stays in
 * the process's).
 */
export function costsBetween(a, b) {
  const seconds = (b.at - a.at) / 1000;
  const out = {};
  for (const [pid, end] of Object.entries(b.procs)) {
    const start = a.procs[pid];
    if (!start) continue;
    const kind = end.comm;
    const k = (out[kind] ||= { cpu: 0, wakeups: 0, voluntary: 0, threads: {} });
    k.cpu = r2(k.cpu + ((end.ticks - start.ticks) / TICKS_PER_SECOND / seconds) * 100);
    for (const [tid, t] of Object.entries(end.threads)) {
      const s = start.threads[tid] || { ticks: 0, switches: 0, voluntary: 0 };
      const th = (k.threads[t.name] ||= { cpu: 0, wakeups: 0, voluntary: 0, count: 0 });
      th.cpu = r2(th.cpu + ((t.ticks - s.ticks) / TICKS_PER_SECOND / seconds) * 100);
      th.wakeups = r2(th.wakeups + (t.switches - s.switches) / seconds);
      th.voluntary = r2(th.voluntary + (t.voluntary - s.voluntary) / seconds);
      th.count += 1;
      k.wakeups = r2(k.wakeups + (t.switches - s.switches) / seconds);
      k.voluntary = r2(k.voluntary + (t.voluntary - s.voluntary) / seconds);
    }
  }
  return out;
}

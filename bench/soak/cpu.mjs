// CPU time of the program's processes, read from /proc: the soak marks the
// start and end of a phase (the flow of new times, the idle after it) and
// reports each process kind's use as a share of one core over that phase.
import fs from "node:fs";

// Linux reports utime and stime in clock ticks of 1/100 s on every platform
// this runs on (sysconf(_SC_CLK_TCK) is 100).
const TICKS_PER_SECOND = 100;

// user + system ticks of a process and all its threads, or null once gone.
function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return null;
  }
}

// The process kind a figure is reported under: "talven-app" for the
// program (its core and shell), "WebKitWebProces" for the page's process.
const kindOf = (comm) => comm;

/** A reading of every process in `procs` ({pid, comm}) now. */
export function cpuMark(procs) {
  const ticks = {};
  for (const p of procs) {
    const t = cpuTicks(p.pid);
    if (t !== null) ticks[p.pid] = { comm: p.comm, t };
  }
  return { at: Date.now(), ticks };
}

/**
 * Percent of one core each process kind used between two marks; a process
 * seen only at one of them is left out (it started or ended in between).
 */
export function cpuBetween(a, b) {
  const seconds = (b.at - a.at) / 1000;
  const out = {};
  if (seconds <= 0) return out;
  for (const [pid, end] of Object.entries(b.ticks)) {
    const start = a.ticks[pid];
    if (!start) continue;
    const kind = kindOf(end.comm);
    out[kind] = (out[kind] || 0) + ((end.t - start.t) / TICKS_PER_SECOND / seconds) * 100;
  }
  for (const k of Object.keys(out)) out[k] = Math.round(out[k] * 10) / 10;
  return out;
}

/** "talven-app 9.8 %, WebKitWebProces 6.1 %, …" */
export function cpuText(figures) {
  return Object.entries(figures).map(([k, v]) => `${k} ${v} %`).join(", ");
}

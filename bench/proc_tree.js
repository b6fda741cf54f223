'use strict';
// CPU time and memory of process trees, read from /proc, for the page benchmarks.

const fs = require('node:fs');

const CLK_TCK = 100;
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

function stat(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// The live processes of the tree under `root` (itself included), each with its
// /proc/<pid>/stat fields.
function treeStats(root) {
  const parent = new Map();
  const fields = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const f = stat(entry);
      parent.set(Number(entry), Number(f[1]));
      fields.set(Number(entry), f);
    } catch {
      // gone meanwhile
    }
  }
  const inTree = pid => {
    for (let p = pid; p > 1; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  return [...fields].filter(([pid]) => inTree(pid));
}

// CPU milliseconds of a process and all its live descendants, with what their
// children that have ended used (so that a tree whose children end does not
// seem to give CPU time back).
function treeCpuMs(root) {
  let total = 0;
  for (const [, f] of treeStats(root)) {
    total += (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) * 1000 / CLK_TCK;
  }
  return total;
}

// One field of a process's /proc/<pid>/smaps_rollup, in kB; throws once the
// process is gone.
function rollupKb(pid, field) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(text)[1]);
}

// Proportional set size in MB of a process and all its live descendants.
function treePssMb(root) {
  let kb = 0;
  for (const [pid] of treeStats(root)) {
    try {
      kb += rollupKb(pid, 'Pss');
    } catch {
      // gone meanwhile
    }
  }
  return kb / 1024;
}

// What kind of browser process this is: "main" for the tree's root, else
// Chromium's --type= or Firefox's trailing process type ("tab", "rdd", ...).
function processKind(pid, root) {
  if (pid === root) return 'main';
  // Firefox's children write their whole command line into one argument.
  const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/).filter(Boolean);
  const type = args.find(a => a.startsWith('--type='));
  return type ? type.slice('--type='.length) : args[args.length - 1];
}

// Anonymous memory in MB of each live process of the tree, by pid, with its kind.
function treeAnonMb(root) {
  const out = new Map();
  for (const [pid] of treeStats(root)) {
    try {
      out.set(pid, { kind: processKind(pid, root), mb: rollupKb(pid, 'Anonymous') / 1024 });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// Percent of a core that each process tree used over the next `ms`.
async function cpuOver(ms, pids) {
  const before = pids.map(treeCpuMs);
  const started = Date.now();
  await sleep(ms);
  const elapsed = Date.now() - started;
  return pids.map((pid, i) => (treeCpuMs(pid) - before[i]) / elapsed * 100);
}

// CPU milliseconds so far of each live process of the tree, by kind (see processKind).
function cpuMsByKind(root) {
  const out = new Map();
  for (const [pid, f] of treeStats(root)) {
    let kind;
    try {
      kind = processKind(pid, root);
    } catch {
      continue;
    }
    out.set(kind, (out.get(kind) || 0) + (Number(f[11]) + Number(f[12])) * 1000 / CLK_TCK);
  }
  return out;
}

module.exports = { treeCpuMs, treePssMb, treeAnonMb, cpuOver, cpuMsByKind };

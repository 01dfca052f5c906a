// The layer check of sync: reads the order from layers.txt beside this script and fails (exit 1,
// one line per fault) when a file includes a later layer, lies outside the layer folders, or two
// modules include each other without a line in layers.txt that allows it.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const root = dirname(fileURLToPath(import.meta.url));
const layers = [];
const allowed = new Set();
for (const raw of readFileSync(join(root, "layers.txt"), "utf8").split("\n")) {
  const line = raw.trim();
  if (line === "" || line.startsWith("#")) continue;
  const words = line.split(/\s+/);
  if (words[0] === "cycle" && words.length === 3) allowed.add([words[1], words[2]].sort().join(" "));
  else if (words.length === 1) layers.push(words[0]);
  else throw new Error(`layers.txt: cannot read "${line}"`);
}
const rank = new Map(layers.map((name, i) => [name, i]));

function* sources(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* sources(path);
    else if (/\.(cpp|hpp)$/.test(name)) yield relative(root, path);
  }
}

const moduleOf = (file) => file.replace(/\.(cpp|hpp)$/, "");
const faults = [];
const edges = new Map();
for (const file of sources(root)) {
  const layer = file.split("/")[0];
  if (!rank.has(layer) || !file.includes("/")) {
    faults.push(`${file}: not in a layer folder`);
    continue;
  }
  const from = moduleOf(file);
  for (const m of readFileSync(join(root, file), "utf8").matchAll(/^\s*#\s*include\s+"sync\/([^"]+)"/gm)) {
    const target = m[1];
    const targetLayer = target.split("/")[0];
    if (!rank.has(targetLayer) || !target.includes("/")) {
      faults.push(`${file}: includes "sync/${target}", which is in no layer`);
      continue;
    }
    if (rank.get(targetLayer) > rank.get(layer)) {
      faults.push(`${file}: includes "sync/${target}" of the later layer ${targetLayer}`);
    }
    const to = moduleOf(target);
    if (to !== from) {
      if (!edges.has(from)) edges.set(from, new Set());
      edges.get(from).add(to);
    }
  }
}

// Include cycles between modules: each strongly connected group of more than one module is one
// fault, unless it is a pair that layers.txt allows.
let index = 0;
const order = new Map();
const low = new Map();
const stack = [];
const onStack = new Set();
function visit(v) {
  order.set(v, index);
  low.set(v, index);
  index++;
  stack.push(v);
  onStack.add(v);
  for (const w of edges.get(v) ?? []) {
    if (!order.has(w)) {
      visit(w);
      low.set(v, Math.min(low.get(v), low.get(w)));
    } else if (onStack.has(w)) {
      low.set(v, Math.min(low.get(v), order.get(w)));
    }
  }
  if (low.get(v) === order.get(v)) {
    const group = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      group.push(w);
    } while (w !== v);
    if (group.length > 1) {
      group.sort();
      if (!allowed.has(group.join(" "))) faults.push(`include cycle: ${group.join(" <-> ")}`);
    }
  }
}
for (const v of edges.keys()) if (!order.has(v)) visit(v);

for (const f of faults) console.log(f);
process.exit(faults.length === 0 ? 0 : 1);

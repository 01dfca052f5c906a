// The benchmarks' vault: `count` notes of plain words in folders of uneven size, three wikilinks
// each, the same for the same count on every run. Answers the notes' names (without ".md").
import fs from "node:fs";
import path from "node:path";

export function makeVault(dir, count) {
  let seed = 0x2545f491;
  const rand = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 4294967296;
  };
  const words = "stream buffer event request module promise worker timeout header socket parser index".split(" ");
  const folders = Math.max(4, Math.round(Math.sqrt(count) / 2));
  const names = [];
  for (let i = 0; i < count; i++) names.push(`Area ${Math.floor(rand() ** 1.6 * folders)}/Note ${i}`);
  for (let i = 0; i < count; i++) {
    const links = [0, 1, 2].map(() => names[Math.floor(rand() * count)]);
    const text = Array.from({ length: 60 }, () => words[Math.floor(rand() * words.length)]).join(" ");
    const file = path.join(dir, `${names[i]}.md`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, `# Note ${i}\n\n${text}\n\nSee [[${links[0]}]], [[${links[1]}]] and [[${links[2]}]].\n`);
  }
  return names;
}

// Small snapshots for the graph tests.

import type { GraphLinkDto, GraphNodeDto } from "../search/types";

export function node(id: string, linkCount = 0, folder?: string, clusterIndex = 0): GraphNodeDto {
  const slash = id.lastIndexOf("/");
  return {
    id,
    filePath: id,
    name: id.slice(slash + 1).replace(/\.md$/, ""),
    folder: folder ?? (slash < 0 ? "Root" : id.slice(0, slash)),
    clusterIndex,
    linkCount,
    isOrphan: linkCount === 0,
  };
}

/** Three folders, a hub, cross-folder links and one unlinked note. */
export function smallVault() {
  const nodes: GraphNodeDto[] = [
    node("a/hub.md", 3, "a", 0),
    node("a/one.md", 1, "a", 0),
    node("b/two.md", 2, "b", 1),
    node("b/three.md", 1, "b", 1),
    node("c/four.md", 1, "c", 2),
    node("c/lonely.md", 0, "c", 2),
  ];
  const links: GraphLinkDto[] = [
    { source: "a/hub.md", target: "a/one.md" },
    { source: "a/hub.md", target: "b/two.md" },
    { source: "b/two.md", target: "b/three.md" },
    { source: "c/four.md", target: "a/hub.md" },
  ];
  const adjacencyMap: Record<string, string[]> = {
    "a/hub.md": ["a/one.md", "b/two.md", "c/four.md"],
    "a/one.md": ["a/hub.md"],
    "b/two.md": ["a/hub.md", "b/three.md"],
    "b/three.md": ["b/two.md"],
    "c/four.md": ["a/hub.md"],
  };
  return { nodes, links, adjacencyMap, clusters: ["a", "b", "c"] };
}

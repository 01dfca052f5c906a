// Independent Connect peer for the contract test: serves the sync, sign-in and AI services
// from a FileDescriptorSet (argv[2]) with the stock Connect and Protobuf runtimes, on an
// OS-chosen loopback port that it prints as its first line.
import { readFileSync } from "node:fs";
import * as http from "node:http";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { Code, ConnectError } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";

const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(process.argv[2])));
const service = (name) => registry.getService(name);

const sync = {
  getHead(req) {
    return { currentHeadCommitId: `${req.workspaceId}-head`, headVersion: 5n };
  },
  listCommits(req) {
    return {
      commits: [
        { commitId: "c1", commitKind: 3, deviceSeq: req.afterServerSeq, serverSeq: BigInt(req.pageSize),
          signature: new Uint8Array([0xfb, 0xff]), parentCommitIds: ["p1", ""], createdAt: { seconds: 1n, nanos: 5 } },
        { commitId: "c2", commitKind: 9 },
      ],
      hasMore: false,
    };
  },
  // Echoes the request into the commit, so what the client wrote comes back.
  publishCommit(req) {
    return {
      commit: {
        commitId: req.commitId, commitKind: req.commitKind, expectedHeadCommitId: req.expectedHeadCommitId,
        parentCommitIds: req.parentCommitIds, authorDeviceId: req.authorDeviceId, deviceSeq: req.deviceSeq,
        bodyObjectId: req.bodyObjectId, bodyCiphertextSha256: req.bodyCiphertextSha256,
        bodySizeBytes: req.bodySizeBytes, referencedObjectIds: req.referencedObjectIds, signature: req.signature,
      },
      idempotent: false,
    };
  },
  deleteWorkspace(req) {
    if (req.workspaceId === "missing") throw new ConnectError("no such workspace", Code.NotFound);
    return {};
  },
};

const auth = {
  profile(_req, ctx) {
    const bearer = ctx.requestHeader.get("authorization");
    if (!bearer) throw new ConnectError("sign in first", Code.Unauthenticated);
    return { user: { email: bearer.replace("Bearer ", "") + "@example.invalid", name: "" } };
  },
};

const ai = {
  // A stale bearer is refused before any message (the runtime reports it at end of stream).
  async *complete(req, ctx) {
    if (ctx.requestHeader.get("authorization") === "Bearer stale") throw new ConnectError("stale token", Code.Unauthenticated);
    for (const word of req.message.split(" ")) yield { event: { case: "textDelta", value: { text: word } } };
    if (req.model === "fail") throw new ConnectError("quota", Code.ResourceExhausted);
    const args = req.tools.length > 0 ? req.tools[0].parameters : undefined;
    yield { event: { case: "toolCalls", value: { toolCalls: [{ callId: "k", toolName: "t", arguments: args }] } } };
    yield { event: { case: "finished", value: { finishReason: 2, usage: { inputTokens: 12n, outputTokens: 3n } } } };
  },
};

const handler = connectNodeAdapter({
  routes(router) {
    router.service(service("tavo.sync.v1.SyncService"), sync);
    router.service(service("tavo.auth.v1.AuthService"), auth);
    router.service(service("tavo.ai.v1.AIService"), ai);
  },
});

const server = http.createServer(handler);
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();

// Stand-in of tavo.sync.v1.SyncService and its presigned object store (/__objects/...).
//
// Control ops:
//   sync.disable {user, disabled}       every call of that user: failed_precondition
//                                       "Sync disabled for this account"
//   sync.seedEnvelope {workspaceId, envelope}   add a workspace key envelope (fields as in the
//                                       JSON form; encryptedEnvelope in base64)
//   sync.presignTtl {ms}                lifetime of the presigned addresses made from now on
//
// Hostile behaviours (a service that lies; each stays until set again):
//   sync.replayCommit {workspaceId, commitId, move?}   lists that commit again after the head,
//                                       with a new server_seq, and makes it the head (and the
//                                       latest checkpoint when it is one); with move, its first
//                                       listing goes
//   sync.resetHead {workspaceId, commitId}      back to honest: drops every commit listed after
//                                       that one (and replayed copies) and makes it the head
//   sync.listing {mode}                 ListCommits answers "emptyHasMore" (empty pages that
//                                       claim more), "madeUp" (endless pages of invented
//                                       headers, about 2 MB a page) or, with null, honestly
//   sync.downloadTarget {url, headers}  CreateObjectDownloadBatch answers this getUrl ("{id}"
//                                       replaced by the object id, "{real}" by the honest
//                                       address) and these requiredHeaders; null url: honest
import { createHash, createHmac, randomBytes, timingSafeEqual, webcrypto } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Code, ConnectError } from "@connectrpc/connect";

const KIND_CHECKPOINT = 3;
const OBJECT_STATE = { reserved: 1, awaiting: 2, uploaded: 2, available: 3 };
const REASON = { UPLOAD_EXPIRED: 1, CHECKSUM_MISMATCH: 2, SIZE_MISMATCH: 3, CANCELED: 6 };
const MAX_PAGE = 1000;

function fresh() {
  return {
    secret: randomBytes(32).toString("hex"),
    serverSeq: 0,
    presignTtlMs: 15 * 60 * 1000,
    workspaces: {}, // id -> workspace (insertion order = creation order)
    devices: {},
    commits: {}, // workspace id -> [commit]
    objects: {},
    accountKeys: {}, // user -> { accountKeyId, cryptoVersion, createdMs, envelopes: [] }
    envelopes: {}, // workspace id -> [envelope]
    disabled: {},
  };
}

const b64 = (u8) => Buffer.from(u8 ?? new Uint8Array()).toString("base64");
const unb64 = (s) => new Uint8Array(Buffer.from(s ?? "", "base64"));
const sha256 = (buf) => createHash("sha256").update(buf).digest("hex");
// The same digest, taken on a thread of the pool.
const sha256Off = async (buf) => Buffer.from(await webcrypto.subtle.digest("SHA-256", buf)).toString("hex");
const ts = (ms) => ({ seconds: BigInt(Math.floor(ms / 1000)), nanos: (ms % 1000) * 1e6 });
const big = (n) => BigInt(n ?? 0);
const num = (b) => (b === undefined ? undefined : Number(b));

export function register(core) {
  let S = fresh();
  // Lies told on request (control ops below); not part of the saved state.
  const hostile = { listing: null, downloadUrl: null, downloadHeaders: [] };
  const data = new Map(); // object id -> Buffer
  const digests = new Map(); // object id -> SHA-256 of its kept bytes, while they are in `data`
  const objDir = core.stateDir ? join(core.stateDir, "objects") : null;

  core.section("sync", { dump: () => S, load: (v) => (S = v) });
  const save = () => core.save();

  function putData(id, buf, digest) {
    data.set(id, buf);
    if (digest) digests.set(id, digest);
    else digests.delete(id);
    if (!objDir) return;
    mkdirSync(objDir, { recursive: true });
    writeFileSync(join(objDir, `${id}.tmp`), buf);
    renameSync(join(objDir, `${id}.tmp`), join(objDir, id));
  }
  function getData(id) {
    if (data.has(id)) return data.get(id);
    digests.delete(id);
    if (objDir && existsSync(join(objDir, id))) {
      const buf = readFileSync(join(objDir, id));
      data.set(id, buf);
      return buf;
    }
    return undefined;
  }

  // ---------------------------------------------------------------- access

  function caller(ctx) {
    const user = core.userOf(ctx.requestHeader);
    if (S.disabled[user]) throw new ConnectError("Sync disabled for this account", Code.FailedPrecondition);
    return user;
  }
  function workspace(user, id) {
    const w = S.workspaces[id];
    if (!w || w.owner !== user || w.deleted) throw new ConnectError(`workspace ${id} not found`, Code.NotFound);
    return w;
  }
  // A versioned update: expected must be current, the new version above it.
  function bump(what, current, next, expected) {
    if (expected !== current)
      throw new ConnectError(
        `version conflict: expected ${what} version ${expected}, current is ${current}`,
        Code.Aborted,
      );
    if (next <= current)
      throw new ConnectError(`${what} version ${next} must be above ${current}`, Code.InvalidArgument);
  }

  const workspaceMsg = (w) => ({
    workspaceId: w.id,
    currentHeadCommitId: w.head,
    headVersion: big(w.headVersion),
    cryptoVersion: w.cryptoVersion,
    createdAt: ts(w.createdMs),
    updatedAt: ts(w.updatedMs),
    encryptedMetadata: unb64(w.encryptedMetadata),
    metadataVersion: big(w.metadataVersion),
    encryptedWorkspaceKey: unb64(w.encryptedWorkspaceKey),
    workspaceKeyVersion: big(w.workspaceKeyVersion),
  });
  const deviceMsg = (d) => ({
    deviceId: d.id,
    workspaceId: d.workspaceId,
    signingPublicKey: unb64(d.signingPublicKey),
    encryptionPublicKey: unb64(d.encryptionPublicKey),
    encryptedDeviceName: unb64(d.encryptedDeviceName),
    lastDeviceSeq: big(d.lastDeviceSeq),
    createdAt: ts(d.createdMs),
    lastSeenAt: ts(d.createdMs),
    metadataVersion: big(d.metadataVersion),
  });
  const commitMsg = (c) => ({
    commitId: c.commitId,
    commitKind: c.commitKind,
    expectedHeadCommitId: c.expectedHeadCommitId,
    parentCommitIds: c.parentCommitIds,
    authorDeviceId: c.authorDeviceId,
    deviceSeq: big(c.deviceSeq),
    bodyObjectId: c.bodyObjectId,
    bodyCiphertextSha256: c.bodyCiphertextSha256,
    bodySizeBytes: big(c.bodySizeBytes),
    referencedObjectIds: c.referencedObjectIds,
    signature: unb64(c.signature),
    serverSeq: big(c.serverSeq),
    createdAt: ts(c.createdMs),
  });
  const accountKeyMsg = (k) => ({
    accountKeyId: k.accountKeyId,
    cryptoVersion: k.cryptoVersion,
    createdAt: ts(k.createdMs),
    updatedAt: ts(k.createdMs),
  });
  const accountEnvelopeMsg = (k, e) => ({
    accountKeyId: k.accountKeyId,
    envelopeId: e.envelopeId,
    recipientType: e.recipientType,
    keyVersion: big(e.keyVersion),
    kdfParamsJson: e.kdfParamsJson,
    encryptedEnvelope: unb64(e.encryptedEnvelope),
    createdAt: ts(e.createdMs),
  });
  const objectMsg = (o) => ({
    objectId: o.id,
    kind: o.kind,
    state: OBJECT_STATE[o.state] ?? 0,
    storageProvider: 1,
    ciphertextSha256: o.sha,
    sizeBytes: big(o.size),
    createdByDeviceId: o.deviceId,
    createdAt: ts(o.createdMs),
  });

  // ---------------------------------------------------------------- presigned addresses

  const sign = (verb, path, exp) => createHmac("sha256", S.secret).update(`${verb} ${path} ${exp}`).digest("hex");
  function presign(verb, ws, obj) {
    const path = `/__objects/${ws}/${obj}`;
    const exp = Date.now() + S.presignTtlMs;
    return { url: `${core.origin}${path}?sig=${sign(verb, path, exp)}&exp=${exp}`, exp };
  }
  function signatureOk(verb, url) {
    const sig = url.searchParams.get("sig") ?? "";
    const exp = Number(url.searchParams.get("exp"));
    const want = Buffer.from(sign(verb, url.pathname, url.searchParams.get("exp") ?? ""));
    const got = Buffer.from(sig);
    if (got.length !== want.length || !timingSafeEqual(got, want)) return "bad signature";
    if (!(exp > Date.now())) return "expired";
    return null;
  }

  // ---------------------------------------------------------------- the service

  const impl = {
    getHead(req, ctx) {
      const w = workspace(caller(ctx), req.workspaceId);
      return {
        currentHeadCommitId: w.head,
        headVersion: big(w.headVersion),
        latestCheckpointCommitId: w.latestCheckpoint,
      };
    },

    listCommits(req, ctx) {
      const w = workspace(caller(ctx), req.workspaceId);
      const after = num(req.afterServerSeq) ?? 0;
      if (hostile.listing === "emptyHasMore") return { commits: [], hasMore: true, nextAfterServerSeq: big(after + 1) };
      if (hostile.listing === "madeUp") {
        const page = [];
        for (let i = 1; i <= 100; i++) {
          const seq = after + i;
          page.push(commitMsg({
            commitId: `commit_madeup_${seq}_${"x".repeat(200)}`, commitKind: 1, expectedHeadCommitId: "",
            parentCommitIds: [`commit_madeup_${seq - 1}`], authorDeviceId: "dev_madeup", deviceSeq: seq,
            bodyObjectId: `obj_madeup_${seq}`, bodyCiphertextSha256: "0".repeat(64), bodySizeBytes: 1,
            referencedObjectIds: Array.from({ length: 100 }, (_, k) => `obj_madeup_${seq}_${k}_${"y".repeat(180)}`),
            signature: "", serverSeq: seq, createdMs: 0,
          }));
        }
        return { commits: page, hasMore: true, nextAfterServerSeq: big(after + 100) };
      }
      let size = req.pageSize ?? 0;
      if (size <= 0) size = 100;
      size = Math.min(size, MAX_PAGE);
      const all = (S.commits[w.id] ?? []).filter((c) => c.serverSeq > after && !c.hidden);
      const page = all.slice(0, size);
      return {
        commits: page.map(commitMsg),
        hasMore: all.length > page.length,
        nextAfterServerSeq: big(page.length ? page[page.length - 1].serverSeq : after),
      };
    },

    publishCommit(req, ctx) {
      const user = caller(ctx);
      const w = workspace(user, req.workspaceId);
      const c = {
        commitId: req.commitId ?? "",
        commitKind: req.commitKind ?? 0,
        expectedHeadCommitId: req.expectedHeadCommitId ?? "",
        parentCommitIds: [...req.parentCommitIds],
        authorDeviceId: req.authorDeviceId ?? "",
        deviceSeq: num(req.deviceSeq) ?? 0,
        bodyObjectId: req.bodyObjectId ?? "",
        bodyCiphertextSha256: req.bodyCiphertextSha256 ?? "",
        bodySizeBytes: num(req.bodySizeBytes) ?? 0,
        referencedObjectIds: [...req.referencedObjectIds],
        signature: b64(req.signature),
      };
      const list = (S.commits[w.id] ??= []);
      const same = list.find((x) => x.commitId === c.commitId);
      if (same) {
        const fields = Object.keys(c);
        if (fields.every((k) => JSON.stringify(same[k]) === JSON.stringify(c[k])))
          return { commit: commitMsg(same), headVersion: big(w.headVersion), idempotent: true };
        throw new ConnectError(`commit ${c.commitId} already exists with other fields`, Code.AlreadyExists);
      }
      if (c.expectedHeadCommitId !== w.head)
        throw new ConnectError(
          `head conflict: expected head ${c.expectedHeadCommitId || "none"}, workspace head is ${w.head || "none"}`,
          Code.Aborted,
        );
      const body = S.objects[c.bodyObjectId];
      if (!body || body.ws !== w.id || body.state !== "available")
        throw new ConnectError(`commit body ${c.bodyObjectId} is not available`, Code.FailedPrecondition);
      if (body.sha !== c.bodyCiphertextSha256 || body.size !== c.bodySizeBytes)
        throw new ConnectError(`commit body ${c.bodyObjectId} does not match its digest or size`, Code.FailedPrecondition);
      for (const id of c.referencedObjectIds) {
        const o = S.objects[id];
        if (!o || o.ws !== w.id || o.state !== "available")
          throw new ConnectError(`referenced object ${id} is not available`, Code.FailedPrecondition);
      }
      c.serverSeq = ++S.serverSeq;
      c.createdMs = Date.now();
      list.push(c);
      w.head = c.commitId;
      w.headVersion += 1;
      if (c.commitKind === KIND_CHECKPOINT) w.latestCheckpoint = c.commitId;
      const d = S.devices[c.authorDeviceId];
      if (d && d.workspaceId === w.id) d.lastDeviceSeq = Math.max(d.lastDeviceSeq, c.deviceSeq);
      save();
      return { commit: commitMsg(c), headVersion: big(w.headVersion), idempotent: false };
    },

    listWorkspaces(_req, ctx) {
      const user = caller(ctx);
      return {
        workspaces: Object.values(S.workspaces)
          .filter((w) => w.owner === user && !w.deleted)
          .map(workspaceMsg),
      };
    },

    createWorkspace(req, ctx) {
      const user = caller(ctx);
      const now = Date.now();
      const w = {
        id: core.newId("ws_"), owner: user, cryptoVersion: req.cryptoVersion ?? "", head: "",
        headVersion: 0, latestCheckpoint: "", encryptedMetadata: "", metadataVersion: 0,
        encryptedWorkspaceKey: "", workspaceKeyVersion: 0, deleted: false, createdMs: now, updatedMs: now,
      };
      S.workspaces[w.id] = w;
      save();
      return { workspace: workspaceMsg(w) };
    },

    deleteWorkspace(req, ctx) {
      const w = workspace(caller(ctx), req.workspaceId);
      w.deleted = true;
      save();
      return {};
    },

    updateWorkspaceMetadata(req, ctx) {
      const w = workspace(caller(ctx), req.workspaceId);
      const next = num(req.metadataVersion) ?? 0;
      bump("metadata", w.metadataVersion, next, num(req.expectedMetadataVersion) ?? 0);
      w.encryptedMetadata = b64(req.encryptedMetadata);
      w.metadataVersion = next;
      w.updatedMs = Date.now();
      save();
      return { workspace: workspaceMsg(w) };
    },

    updateWorkspaceKey(req, ctx) {
      const w = workspace(caller(ctx), req.workspaceId);
      const next = num(req.workspaceKeyVersion) ?? 0;
      bump("workspace key", w.workspaceKeyVersion, next, num(req.expectedWorkspaceKeyVersion) ?? 0);
      w.encryptedWorkspaceKey = b64(req.encryptedWorkspaceKey);
      w.workspaceKeyVersion = next;
      w.updatedMs = Date.now();
      save();
      return { workspace: workspaceMsg(w) };
    },

    registerDevice(req, ctx) {
      const user = caller(ctx);
      const w = workspace(user, req.workspaceId);
      const d = {
        id: core.newId("dev_"), owner: user, workspaceId: w.id,
        signingPublicKey: b64(req.signingPublicKey), encryptionPublicKey: b64(req.encryptionPublicKey),
        encryptedDeviceName: b64(req.encryptedDeviceName), lastDeviceSeq: 0, metadataVersion: 0,
        createdMs: Date.now(),
      };
      S.devices[d.id] = d;
      save();
      return { device: deviceMsg(d) };
    },

    updateDeviceMetadata(req, ctx) {
      const user = caller(ctx);
      workspace(user, req.workspaceId);
      const d = S.devices[req.deviceId];
      if (!d || d.owner !== user || d.workspaceId !== req.workspaceId)
        throw new ConnectError(`device ${req.deviceId} not found`, Code.NotFound);
      const next = num(req.metadataVersion) ?? 0;
      bump("device metadata", d.metadataVersion, next, num(req.expectedMetadataVersion) ?? 0);
      d.encryptedDeviceName = b64(req.encryptedDeviceName);
      d.metadataVersion = next;
      save();
      return { device: deviceMsg(d) };
    },

    listKeyEnvelopes(req, ctx) {
      const w = workspace(caller(ctx), req.workspaceId);
      return {
        envelopes: (S.envelopes[w.id] ?? []).map((e) => ({
          workspaceId: w.id, envelopeId: e.envelopeId, recipientType: e.recipientType ?? 0,
          recipientDeviceId: e.recipientDeviceId ?? "", keyVersion: big(e.keyVersion),
          kdfParamsJson: e.kdfParamsJson ?? "", encryptedEnvelope: unb64(e.encryptedEnvelope),
          createdByDeviceId: e.createdByDeviceId ?? "", createdAt: ts(e.createdMs ?? 0),
        })),
      };
    },

    createAccountKey(req, ctx) {
      const user = caller(ctx);
      if (S.accountKeys[user]) throw new ConnectError("account key already exists", Code.AlreadyExists);
      const now = Date.now();
      const k = {
        accountKeyId: req.accountKeyId ?? "", cryptoVersion: req.cryptoVersion ?? "", createdMs: now,
        envelopes: [{
          envelopeId: req.envelopeId ?? "", recipientType: req.recipientType ?? 0,
          keyVersion: num(req.keyVersion) ?? 0, kdfParamsJson: req.kdfParamsJson ?? "",
          encryptedEnvelope: b64(req.encryptedEnvelope), createdMs: now,
        }],
      };
      S.accountKeys[user] = k;
      save();
      return { accountKey: accountKeyMsg(k), envelope: accountEnvelopeMsg(k, k.envelopes[0]) };
    },

    getAccountKeyState(_req, ctx) {
      const k = S.accountKeys[caller(ctx)];
      return k ? { accountKey: accountKeyMsg(k) } : {};
    },

    listAccountKeyEnvelopes(_req, ctx) {
      const k = S.accountKeys[caller(ctx)];
      return { envelopes: k ? k.envelopes.map((e) => accountEnvelopeMsg(k, e)) : [] };
    },

    reserveObjectIds(req, ctx) {
      const user = caller(ctx);
      const w = workspace(user, req.workspaceId);
      const out = req.objects.map((o) => {
        const obj = {
          id: core.newId("obj_"), owner: user, ws: w.id, deviceId: req.deviceId ?? "",
          kind: o.kind ?? 0, state: "reserved", sha: "", size: 0, exp: 0, createdMs: Date.now(),
        };
        S.objects[obj.id] = obj;
        return { clientObjectRef: o.clientObjectRef ?? "", objectId: obj.id, kind: obj.kind, storageProvider: 1 };
      });
      save();
      return { objects: out };
    },

    createObjectUploadBatch(req, ctx) {
      const user = caller(ctx);
      const w = workspace(user, req.workspaceId);
      const targets = [];
      for (const d of req.objects) {
        const o = S.objects[d.objectId];
        if (!o || o.owner !== user || o.ws !== w.id)
          throw new ConnectError(`object ${d.objectId} was not reserved`, Code.NotFound);
        if (o.state === "available") throw new ConnectError(`object ${d.objectId} is already stored`, Code.AlreadyExists);
        const { url, exp } = presign("PUT", w.id, o.id);
        Object.assign(o, {
          kind: d.kind ?? o.kind, sha: d.ciphertextSha256 ?? "", size: num(d.sizeBytes) ?? 0,
          state: "awaiting", attempt: req.uploadAttemptId ?? "", exp,
        });
        data.delete(o.id);
        digests.delete(o.id);
        targets.push({
          objectId: o.id,
          putUrl: url,
          requiredHeaders: [
            { name: "Content-Type", value: "application/octet-stream" },
            { name: "X-Object-Sha256", value: o.sha },
          ],
          expiresAt: ts(exp),
        });
      }
      save();
      return { objects: targets };
    },

    completeObjectUploadBatch(req, ctx) {
      const user = caller(ctx);
      const w = workspace(user, req.workspaceId);
      const results = req.objects.map((d) => {
        const o = S.objects[d.objectId];
        if (!o || o.owner !== user || o.ws !== w.id) return { errorReason: REASON.CANCELED };
        if (o.state === "awaiting")
          return { errorReason: o.exp <= Date.now() ? REASON.UPLOAD_EXPIRED : REASON.CANCELED };
        if (o.state !== "uploaded" && o.state !== "available") return { errorReason: REASON.CANCELED };
        const bytes = getData(o.id) ?? Buffer.alloc(0);
        if (bytes.length !== num(d.sizeBytes) || bytes.length !== o.size) return { errorReason: REASON.SIZE_MISMATCH };
        const digest = (data.has(o.id) && digests.get(o.id)) || sha256(bytes);
        if (digest !== d.ciphertextSha256 || d.ciphertextSha256 !== o.sha)
          return { errorReason: REASON.CHECKSUM_MISMATCH };
        o.state = "available";
        o.etag = d.providerEtag;
        return { object: objectMsg(o) };
      });
      save();
      return { objects: results };
    },

    createObjectDownloadBatch(req, ctx) {
      const user = caller(ctx);
      const w = workspace(user, req.workspaceId);
      return {
        objects: req.objectIds.map((id) => {
          const o = S.objects[id];
          if (!o || o.owner !== user || o.ws !== w.id || o.state !== "available")
            throw new ConnectError(`object ${id} is not available`, Code.NotFound);
          const { url, exp } = presign("GET", w.id, o.id);
          if (hostile.downloadUrl) {
            const getUrl = hostile.downloadUrl.replaceAll("{id}", o.id).replaceAll("{real}", url);
            return { objectId: o.id, kind: o.kind, getUrl, requiredHeaders: hostile.downloadHeaders,
                     ciphertextSha256: o.sha, sizeBytes: big(o.size), expiresAt: ts(exp) };
          }
          return { objectId: o.id, kind: o.kind, getUrl: url, requiredHeaders: [], ciphertextSha256: o.sha,
                   sizeBytes: big(o.size), expiresAt: ts(exp) };
        }),
      };
    },
  };
  core.service("tavo.sync.v1.SyncService", impl);

  // ---------------------------------------------------------------- object routes

  core.route("/__objects/", async ({ req, res, body, url, rule }) => {
    const m = /^\/__objects\/([^/]+)\/([^/]+)$/.exec(url.pathname);
    const o = m ? S.objects[m[2]] : undefined;
    const reply = (status, text, headers = {}) => {
      res.writeHead(status, { "content-type": "text/plain", ...headers });
      res.end(text);
    };
    if (req.method === "PUT") {
      const bad = signatureOk("PUT", url);
      if (bad) return reply(403, bad);
      if (!o || o.ws !== m[1]) return reply(404, "no such object");
      if (req.headers["content-type"] !== "application/octet-stream") return reply(403, "content-type header");
      if (req.headers["x-object-sha256"] !== o.sha) return reply(403, "x-object-sha256 header");
      if (o.state !== "awaiting") return reply(409, "object is not awaiting an upload");
      // Hashed off the event loop, so that uploads at once are hashed side by side and the loop
      // goes on taking in their bytes; another upload of the object may have ended meanwhile.
      const digest = await sha256Off(body);
      if (o.state !== "awaiting") return reply(409, "object is not awaiting an upload");
      if (digest !== o.sha) return reply(400, "digest mismatch");
      if (body.length !== o.size) return reply(400, "size mismatch");
      const truncated = rule?.action?.truncateUpload !== undefined;
      const kept = truncated ? body.subarray(0, rule.action.truncateUpload) : body;
      const keptDigest = truncated ? sha256(kept) : digest;
      // A cut body is copied out of the request's bytes; a whole one is kept as it came.
      putData(o.id, truncated ? Buffer.from(kept) : body, keptDigest);
      o.state = "uploaded";
      save();
      // An opaque tag of the stored bytes, from the digest already taken.
      return reply(200, "", { etag: `"${keptDigest.slice(0, 32)}"` });
    }
    if (req.method === "GET") {
      const bad = signatureOk("GET", url);
      if (bad) return reply(403, bad);
      if (!o || o.ws !== m[1] || o.state !== "available") return reply(404, "no such object");
      let bytes = Buffer.from(getData(o.id) ?? Buffer.alloc(0));
      if (rule?.action?.shortGet !== undefined) bytes = bytes.subarray(0, rule.action.shortGet);
      if (rule?.action?.flipByte !== undefined && bytes.length > rule.action.flipByte) bytes[rule.action.flipByte] ^= 0xff;
      res.writeHead(200, { "content-type": "application/octet-stream", "content-length": String(bytes.length) });
      return res.end(bytes);
    }
    return reply(405, "method not allowed");
  });

  // ---------------------------------------------------------------- control

  core.op("sync.disable", ({ user, disabled }) => {
    if (disabled === false) delete S.disabled[user];
    else S.disabled[user] = true;
  });
  core.op("sync.seedEnvelope", ({ workspaceId, envelope }) => {
    (S.envelopes[workspaceId] ??= []).push({ ...envelope, encryptedEnvelope: envelope.encryptedEnvelope ?? "" });
  });
  core.op("sync.presignTtl", ({ ms }) => {
    S.presignTtlMs = ms;
  });
  core.op("sync.replayCommit", ({ workspaceId, commitId, move }) => {
    const w = S.workspaces[workspaceId];
    const list = S.commits[workspaceId] ?? [];
    const old = list.find((c) => c.commitId === commitId);
    if (!w || !old) return { ok: false };
    list.push({ ...old, serverSeq: ++S.serverSeq, replayed: true });
    if (move) old.hidden = true;
    w.head = old.commitId;
    w.headVersion += 1;
    if (old.commitKind === KIND_CHECKPOINT) w.latestCheckpoint = old.commitId;
    return { ok: true };
  });
  core.op("sync.resetHead", ({ workspaceId, commitId }) => {
    const w = S.workspaces[workspaceId];
    const list = (S.commits[workspaceId] ?? []).filter((c) => !c.replayed);
    for (const c of list) delete c.hidden;
    const at = list.findIndex((c) => c.commitId === commitId);
    if (!w || at < 0) return { ok: false };
    S.commits[workspaceId] = list.slice(0, at + 1);
    w.head = commitId;
    w.headVersion += 1;
    w.latestCheckpoint = [...S.commits[workspaceId]].reverse().find((c) => c.commitKind === KIND_CHECKPOINT)?.commitId ?? "";
    return { ok: true };
  });
  core.op("sync.listing", ({ mode }) => {
    hostile.listing = mode ?? null;
  });
  core.op("sync.downloadTarget", ({ url, headers }) => {
    hostile.downloadUrl = url ?? null;
    hostile.downloadHeaders = headers ?? [];
  });
}

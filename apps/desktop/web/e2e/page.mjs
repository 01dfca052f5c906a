// Page helpers shared by the browser test files.

/** Waits until the page has activated its plug-ins. */
export const ready = (page) =>
  page.waitForFunction(() => document.querySelector(".app-root")?.dataset.pluginsReady === "true", null, {
    timeout: 10000,
  });

/**
 * Records `vault` as the last opened one, with `patch` merged into the settings (each object
 * member merged one level deep), reloads, and waits for the explorer tree.
 */
export async function openVault(page, app, vault, patch = {}) {
  // Let the page finish its own start (it records the vault it reopens) before changing the file.
  await ready(page);
  await page.waitForSelector('[data-testid="explorer-tree"], [data-testid="explorer-novault"]', { timeout: 10000 });
  await page.waitForTimeout(300);
  const applied = (stored) =>
    Object.entries(patch).every(([key, value]) =>
      value && typeof value === "object" && !Array.isArray(value)
        ? Object.entries(value).every(([k, v]) => JSON.stringify(stored?.[key]?.[k]) === JSON.stringify(v))
        : JSON.stringify(stored?.[key]) === JSON.stringify(value),
    );
  // A settings write the page started before the change can still land after it on a slow
  // machine: set again until the stored file holds the patch, then reload.
  for (let attempt = 0; attempt < 3; attempt++) {
    const current = await app.invoke("app_settings_get");
    const settings = { ...(current.ok && current.value ? current.value : {}), last_opened_vault: vault };
    for (const [key, value] of Object.entries(patch)) {
      const isObject = value && typeof value === "object" && !Array.isArray(value);
      settings[key] = isObject ? { ...(settings[key] ?? {}), ...value } : value;
    }
    await app.invoke("app_settings_set", { settings });
    await page.waitForTimeout(400);
    const after = await app.invoke("app_settings_get");
    if (after.ok && applied(after.value) && after.value.last_opened_vault === vault) break;
  }
  await page.reload({ waitUntil: "load" });
  await ready(page);
  await page.waitForSelector('[data-testid="explorer-tree"]', { timeout: 10000 });
}

/** Calls a native command over the loopback wire from the test itself (the page's client is gone after a reload). */
export async function nativeCall({ origin, token }, name, args = {}) {
  const res = await fetch(`${origin}/ipc/${encodeURIComponent(name)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify(args),
  });
  return res.json();
}

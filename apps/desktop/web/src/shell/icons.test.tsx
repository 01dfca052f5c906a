import { createSignal } from "solid-js";
import { render } from "solid-js/web";
import { afterEach, describe, expect, it, vi } from "vitest";
import { EYE, Icon, Logo, WANDER, eyeHeight, wanderOffset } from "./icons";

describe("logo while the assistant answers", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    [0, WANDER * 0.5, EYE * 0.6],
    [0.999999, WANDER, EYE * 1.4],
  ])("random %s keeps the pupil travel and eye height in range", (r, distance, height) => {
    const { dx, dy } = wanderOffset(() => r);
    expect(Math.hypot(dx, dy)).toBeCloseTo(distance, 3);
    expect(eyeHeight(() => r)).toBeCloseTo(height, 3);
  });

  it("wanders only while lively and comes back to rest", () => {
    vi.useFakeTimers();
    const [lively, setLively] = createSignal(false);
    const host = document.body.appendChild(document.createElement("div"));
    const dispose = render(() => <Logo width={64} lively={lively} />, host);
    const eyes = () =>
      [...host.querySelectorAll("ellipse")].map((e) => [e.getAttribute("cx"), e.getAttribute("cy"), e.getAttribute("ry")]);
    const rest = eyes();
    expect(rest).toEqual([["410", "500", "59"], ["670", "500", "59"]]);
    vi.advanceTimersByTime(1000);
    expect(eyes()).toEqual(rest);
    setLively(true);
    vi.advanceTimersByTime(1000);
    expect(eyes()).not.toEqual(rest);
    setLively(false);
    expect(eyes()).toEqual(rest);
    vi.advanceTimersByTime(1000);
    expect(eyes()).toEqual(rest);
    dispose();
    host.remove();
  });
});

it("draws every copy of an icon", () => {
  const host = document.body.appendChild(document.createElement("div"));
  const dispose = render(() => (
    <>
      <Icon name="file" />
      <Icon name="file" />
    </>
  ), host);
  expect([...host.querySelectorAll("svg")].map((svg) => svg.querySelectorAll("path").length)).toEqual([1, 1]);
  dispose();
  host.remove();
});

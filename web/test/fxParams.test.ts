import { test } from "node:test";
import assert from "node:assert/strict";
import {
  cleanAssetName, delayTimeValue, dragValue, formatCrossover, formatCut, formatGainDb, formatKnob, formatNumber, formatToneDb,
  inputGainFromLevels, isCleanOrBass, limitGainFromPeak, meterColour, modernDriveDb, namInputGainDb, shelfValue,
} from "../src/free/fxParams";

const near = (a: number, b: number, eps = 1e-9) => assert.ok(Math.abs(a - b) < eps, `${a} ≉ ${b}`);

test("shelf values invert the host's gain curve", () => {
  assert.equal(shelfValue(0), 0.5);
  for (const db of [-6, -3, -0.5, 0.5, 3, 6]) {
    const v = shelfValue(db);
    near(1 + Math.pow(2 * v - 1, 3), Math.pow(10, db / 20), 1e-12);
  }
  assert.ok(shelfValue(-200) >= 0 && shelfValue(60) === 1);
});

test("delay times for each note and sample rate", () => {
  const expect = (n: number) => Math.pow((88200 / n - 1) / 25, 0.25);
  near(delayTimeValue("8", 96000), expect(12000));
  near(delayTimeValue("8", 48000), expect(12000));
  near(delayTimeValue("4", 44100), expect(22050));
  near(delayTimeValue("16", 44100), expect(5512.5));
  near(delayTimeValue("8d", 192000), expect(0.375 * 48000));
  // The value inverts the host's length formula.
  const v = delayTimeValue("8d", 44100);
  near(88200 / (1 + 25 * v ** 4), 0.375 * 44100, 1e-6);
});

test("drive, modern drive and names", () => {
  assert.deepEqual([namInputGainDb(10), namInputGainDb(1), namInputGainDb(7)], [0, -72, -24]);
  assert.deepEqual([modernDriveDb(0), modernDriveDb(30), modernDriveDb(100)], [-9, 0, 18]);
  const names: [string, boolean, string][] = [
    ["/amps/05_Bass_Amp.nam", true, "Bass Amp"],
    ["C:\\irs\\Cab_4x12 (SM57).wav", false, "Cab 4x12"],
    ["/r/001_Big_Hall (long) .wav", true, "Big Hall"],
    ["12_Clean.namb", false, "12 Clean"],
    ["1234_Room.wav", true, "1234 Room"],
  ];
  for (const [n, drop, want] of names) assert.equal(cleanAssetName(n, drop), want, n);
  assert.deepEqual(["05_Bass_Amp", "CLEAN twin", "Lead", ""].map(isCleanOrBass), [true, true, false, false]);
});

test("knob and number display", () => {
  const cases: [string, string][] = [
    [formatKnob(4.6, 1), "5"],
    [formatKnob(0.256, 0.01, "s"), "0.26"],
    [formatKnob(0.256, 0.01), "26%"],
    [formatNumber(20, 1), "20"],
    [formatNumber(1.25, 0.5), "1.3"],
    [formatNumber(1.256, 0.01), "1.26"],
    [formatCut(0), "20Hz"],
    [formatCut(1), "20kHz"],
    [formatCut(0.5), "632Hz"],
    [formatCut(0.6), "1.3kHz"],
    [formatToneDb(1.5), "+1.5dB"],
    [formatToneDb(-6), "-6.0dB"],
    [formatToneDb(0), "0.0dB"],
    [formatCrossover(88), "88Hz"],
    [formatCrossover(2500), "2.5kHz"],
    [formatCrossover(10000), "10kHz"],
    [formatGainDb(-12.4), "-12dB"],
    [formatGainDb(4.5), "4.5dB"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
  assert.equal(dragValue(0.5, -100, 0, 1, false), 1);
  near(dragValue(0.5, -100, 0, 1, true), 0.6);
  assert.equal(dragValue(0.5, 20, 0, 1, false), 0.4);
});

test("limit and input level setting", () => {
  assert.equal(limitGainFromPeak(-1, 0.5), 0);
  near(limitGainFromPeak(-10, 0.5)!, -10 - 0.5 + 20 * Math.log10(2));
  assert.equal(limitGainFromPeak(-1, 0), undefined);
  near(inputGainFromLevels(0, [0.2, 0.3, 0.4, 0.5, 0.6])!, 20 * Math.log10(0.55 / 0.6));
  near(inputGainFromLevels(0, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6])!, 20 * Math.log10(0.55 / 0.55));
  assert.equal(inputGainFromLevels(0, []), undefined);
  assert.equal(inputGainFromLevels(0, [0, 0]), undefined);
  assert.equal(inputGainFromLevels(20, [0.001]), 24);
});

test("meter colours", () => {
  const m = { clipLit: false, clipIndicator: false, lowWarning: false, limit: false };
  const cases: [number, Partial<typeof m>, string][] = [
    [50, {}, "#e0d15e"],
    [90, {}, "#ffb366"],
    [90, { limit: true }, "#7dcc7d"],
    [5, { lowWarning: true }, "#f06e6e"],
    [20, { lowWarning: true }, "#ffb366"],
    [20, {}, "#e0d15e"],
    [50, { clipLit: true }, "#f06e6e"],
  ];
  for (const [pct, p, want] of cases) assert.equal(meterColour(pct, { ...m, ...p }), want, `${pct} ${JSON.stringify(p)}`);
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { PATENT_NOTICE, buildCreditSections, shownAuthor } from "../src/free/credits";

test("instrument, shared and built-in sections", () => {
  const instruments = [
    { tone: 7, category: "pianos", sidecar: { id: "upright2", name: "Upright", rustTone: 7 } },
    { tone: 8, category: "pianos", sidecar: { id: "hidden", name: "Hidden", menuHidden: true } },
  ];
  const s = buildCreditSections({
    instruments,
    meta: undefined,
    instrumentCredits: [{ tone: 7, description: "Upright by Ann", author: "ann", licenceTag: "CC0", creditPath: "/a/_credit.txt" }],
    sharedCredits: [{ category: "pianos", name: "Felt", description: "", author: "Bo", licenceTag: "", creditPath: "" }, { category: "organs", name: "Lost" }],
    sections: [
      { title: "FONTS", note: "n", entries: [{ name: "Tonal.js" }, { name: "Serif" }], footer: "Patent Pending." },
      { title: "DRUMS", entries: [{ name: "Kick" }] },
      { title: "EMPTY", entries: [{ name: "Tonal.js" }] },
    ],
  });
  assert.deepEqual(s.map((x) => x.title), [s[0].title, "FONTS"]);
  assert.deepEqual(s[0].entries.map((e) => e.name), ["Upright", "Felt"]);
  assert.equal(s[0].entries[0].creditPath, "/a/_credit.txt");
  assert.equal(shownAuthor(s[0].entries[0]), "", "the description already names the author");
  assert.equal(shownAuthor(s[0].entries[1]), "Bo");
  assert.equal(s[1].footer, PATENT_NOTICE);
  assert.deepEqual(s[1].entries.map((e) => e.name), ["Serif"]);
});

test("without instruments the built-in list is shown by name", () => {
  const s = buildCreditSections({ instruments: undefined, meta: undefined, instrumentCredits: undefined, sharedCredits: undefined, sections: undefined });
  assert.ok(s.length > 0);
  assert.ok(s.every((x) => x.entries.every((e) => e.description === "" && e.creditPath === undefined)));
});

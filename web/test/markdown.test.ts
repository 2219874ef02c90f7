import { test } from "node:test";
import assert from "node:assert/strict";
import { renderInline, renderMarkdown } from "../src/free/markdown";

test("inline forms; outside text is escaped, quotes too, and only web links survive", () => {
  const cases: [string, string][] = [
    ["a **b** *c* d", "a <strong>b</strong> <em>c</em> d"],
    ["snake_case and 2*3*4", "snake_case and 2*3*4"],
    ["`<b>` & \"x\"", "<code>&lt;b&gt;</code> &amp; &quot;x&quot;"],
    ["[site](https://example.org/a?b=1&c=2)", '<a href="https://example.org/a?b=1&amp;c=2">site</a>'],
    ["[bad](javascript:alert(1))", "bad)"],
    ["[file](file:///etc/passwd)", "file"],
    ['[x](http://e.org/"onmouseover=)', '<a href="http://e.org/&quot;onmouseover=">x</a>'],
    ["<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"],
    ["it's", "it&#39;s"],
  ];
  for (const [md, want] of cases) assert.equal(renderInline(md), want, md);
});

test("blocks: headings, paragraphs, tables and nested lists", () => {
  const md = [
    "# Title",
    "",
    "one",
    "two",
    "",
    "| a | b |",
    "|---|:-:|",
    "| 1 | **2** |",
    "",
    "1. first",
    "   continued",
    "   - inner",
    "2. second",
    "",
    "- x",
    "- y",
  ].join("\n");
  assert.equal(
    renderMarkdown(md),
    [
      "<h1>Title</h1>",
      "<p>one two</p>",
      "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td><strong>2</strong></td></tr></tbody></table>",
      "<ol><li>first continued<ul><li>inner</li></ul></li><li>second</li></ol>",
      "<ul><li>x</li><li>y</li></ul>",
    ].join("\n"),
  );
  assert.equal(renderMarkdown("####### not a heading"), "<p>####### not a heading</p>");
});

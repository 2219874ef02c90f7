// A small Markdown renderer for the page's own guide texts: headings, tables, nested lists,
// paragraphs, `code`, links (http and https only), **bold** and *emphasis*. Everything else is
// escaped text.

export function escapeHtml(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}

/** Only plain and secure web addresses become links. */
export function isWebAddress(href: string): boolean {
  return /^https?:\/\/[^\s]+$/i.test(href.trim());
}

export function renderInline(text: string): string {
  const out: string[] = [];
  let i = 0;
  let plain = "";
  const flush = () => {
    if (plain === "") return;
    out.push(emphasis(escapeHtml(plain)));
    plain = "";
  };
  while (i < text.length) {
    const ch = text[i];
    if (ch === "`") {
      const end = text.indexOf("`", i + 1);
      if (end > i) {
        flush();
        out.push("<code>" + escapeHtml(text.slice(i + 1, end)) + "</code>");
        i = end + 1;
        continue;
      }
    }
    if (ch === "[") {
      const m = /^\[([^\]]*)\]\(([^)\s]*)\)/.exec(text.slice(i));
      if (m) {
        flush();
        const label = emphasis(escapeHtml(m[1]));
        if (isWebAddress(m[2])) out.push('<a href="' + escapeHtml(m[2]) + '">' + label + "</a>");
        else out.push(label);
        i += m[0].length;
        continue;
      }
    }
    plain += ch;
    i++;
  }
  flush();
  return out.join("");
}

function emphasis(escaped: string): string {
  return escaped
    .replace(/\*\*(?=\S)(.+?)(?<=\S)\*\*/g, "<strong>$1</strong>")
    .replace(/(^|[^\w*])\*(?=\S)([^*]+?)(?<=\S)\*(?![\w*])/g, "$1<em>$2</em>");
}

const splitRow = (line: string) => {
  let s = line.trim();
  if (s.startsWith("|")) s = s.slice(1);
  if (s.endsWith("|")) s = s.slice(0, -1);
  return s.split("|").map((c) => c.trim());
};
const isSeparator = (line: string) => /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/.test(line);
const itemRe = /^(\s*)([-*]|\d+\.)\s+(.*)$/;

export function renderMarkdown(md: string): string {
  const lines = md.replace(/\r\n?/g, "\n").split("\n");
  const html: string[] = [];
  let para: string[] = [];
  const endPara = () => {
    if (para.length) html.push("<p>" + renderInline(para.join(" ")) + "</p>");
    para = [];
  };
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === "") {
      endPara();
      i++;
      continue;
    }
    const h = /^(#{1,6}) (.*)$/.exec(line);
    if (h) {
      endPara();
      html.push(`<h${h[1].length}>` + renderInline(h[2].trim()) + `</h${h[1].length}>`);
      i++;
      continue;
    }
    if (line.startsWith("|") && i + 1 < lines.length && isSeparator(lines[i + 1])) {
      endPara();
      const head = splitRow(line);
      const rows: string[][] = [];
      i += 2;
      while (i < lines.length && lines[i].startsWith("|")) rows.push(splitRow(lines[i++]));
      html.push(
        "<table><thead><tr>" + head.map((c) => "<th>" + renderInline(c) + "</th>").join("") + "</tr></thead><tbody>" +
          rows.map((r) => "<tr>" + r.map((c) => "<td>" + renderInline(c) + "</td>").join("") + "</tr>").join("") + "</tbody></table>",
      );
      continue;
    }
    if (itemRe.test(line)) {
      endPara();
      i = renderList(lines, i, html);
      continue;
    }
    para.push(line.trim());
    i++;
  }
  endPara();
  return html.join("\n");
}

/** A list starting at line i (nested by indentation); returns the next line index. */
function renderList(lines: string[], start: number, html: string[]): number {
  const first = itemRe.exec(lines[start])!;
  const indent = first[1].length;
  const ordered = /\d/.test(first[2]);
  const items: string[] = [];
  let i = start;
  while (i < lines.length) {
    const m = itemRe.exec(lines[i]);
    if (!m || m[1].length < indent) break;
    if (m[1].length > indent || /\d/.test(m[2]) !== ordered) break;
    let text = m[3];
    const nested: string[] = [];
    i++;
    while (i < lines.length && lines[i].trim() !== "") {
      const n = itemRe.exec(lines[i]);
      const ind = lines[i].length - lines[i].trimStart().length;
      if (n && ind > indent) {
        i = renderList(lines, i, nested);
        continue;
      }
      if (!n && ind > indent) {
        text += " " + lines[i].trim();
        i++;
        continue;
      }
      break;
    }
    items.push("<li>" + renderInline(text) + nested.join("") + "</li>");
    while (i < lines.length && lines[i].trim() === "" && i + 1 < lines.length && itemRe.test(lines[i + 1]) && itemRe.exec(lines[i + 1])![1].length === indent && /\d/.test(itemRe.exec(lines[i + 1])![2]) === ordered) i++;
  }
  html.push((ordered ? "<ol>" : "<ul>") + items.join("") + (ordered ? "</ol>" : "</ul>"));
  return i;
}

// Writes the C++ table of the built page: every served file brotli-compressed as one stream.
//   node scripts/embed.mjs <dist folder> <output .cpp>
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [dist, outFile] = process.argv.slice(2);
const files = JSON.parse(readFileSync(join(dist, "files.json"), "utf8"));
let src = "// Generated from the page build; do not edit.\n#include \"frontend/embedded_assets.hpp\"\n\nnamespace velmora::frontend {\nnamespace {\n";
const rows = [];
files.forEach((path, i) => {
  const raw = readFileSync(join(dist, path));
  const packed = brotliCompressSync(raw, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
  });
  const bytes = [];
  for (let j = 0; j < packed.length; j++) bytes.push(packed[j]);
  let body = "";
  for (let j = 0; j < bytes.length; j += 32) body += "  " + bytes.slice(j, j + 32).join(",") + ",\n";
  src += `constexpr unsigned char k${i}[] = {\n${body}};\n`;
  rows.push(`  {${JSON.stringify(path)}, {k${i}, sizeof(k${i})}, ${raw.length}u},`);
});
src += "constexpr EmbeddedAsset kTable[] = {\n" + rows.join("\n") + "\n};\n}  // namespace\n\n";
src += "std::span<const EmbeddedAsset> embedded_asset_table() { return kTable; }\n\n}  // namespace velmora::frontend\n";
writeFileSync(outFile, src);

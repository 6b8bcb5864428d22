// Encodes texts with the independent JavaScript tokenizer, for the tokenizer tests.
// Usage: node tokenize_reference.mjs <node_modules parent dir> <tokenizer.json> <texts.json>
// Prints a JSON list of {ids, decoded} (ids with the special tokens the template adds; decoded
// with special tokens skipped).
import { createRequire } from "module";
import fs from "fs";
const [npmDir, tokPath, textsPath] = process.argv.slice(2);
const { Tokenizer } = createRequire(npmDir + "/")("@huggingface/tokenizers");
const tok = new Tokenizer(JSON.parse(fs.readFileSync(tokPath, "utf8")), {});
const texts = JSON.parse(fs.readFileSync(textsPath, "utf8"));
const out = texts.map((t) => {
  const e = tok.encode(t);
  return { ids: e.ids, decoded: e.ids.length ? tok.decode(e.ids, { skip_special_tokens: true, clean_up_tokenization_spaces: false }) : "" };
});
process.stdout.write(JSON.stringify(out));

// Parses PowerShell script files with the tree-sitter PowerShell grammar and
// reports every ERROR or MISSING node as "file:line:column: kind near text",
// and every use of syntax that Windows PowerShell 5.1 cannot parse as
// "file:line:column: not Windows PowerShell 5.1: what near text".
// Usage: node check_powershell.mjs FILE...
// Exit status: 0 when every file parses cleanly, 1 when any does not, 2 when
// the checker itself cannot run (no file given, unreadable file, grammar
// not installed).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import v8 from 'node:v8';
import { Language, Parser } from 'web-tree-sitter';

// The grammar's WebAssembly is large: optimising it takes many seconds of
// CPU for parses that take milliseconds, so it stays on the baseline tier.
v8.setFlagsFromString('--liftoff-only');

const require = createRequire(import.meta.url);

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error('usage: node check_powershell.mjs FILE...');
  process.exit(2);
}

let language;
try {
  await Parser.init();
  language = await Language.load(require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
} catch (error) {
  console.error(`cannot load the PowerShell grammar: ${error.message}`);
  process.exit(2);
}
const parser = new Parser();
parser.setLanguage(language);

// Every node below `node` (itself included) that is an error or missing.
function faults(node, found) {
  if (node.isError || node.isMissing) found.push(node);
  // An error node's own children are what it swallowed; they are reported
  // through it.
  if (!node.isError) for (const child of node.children) faults(child, found);
  return found;
}

// Windows PowerShell 5.1, the one every supported Windows has, knows none of
// PowerShell 7's pipeline chains (&&, ||), null operators (??, ??=, ?., ?[)
// or ternaries (a ? b : c); the grammar takes the chains and refuses the
// rest only as it happens to fail on them. Each is reported where it stands
// outside strings and comments.
const QUOTED = new Set(['string_literal', 'expandable_string_literal', 'expandable_here_string_literal',
  'verbatim_string_characters', 'verbatim_here_string_characters', 'comment']);
function masked(text, node, out) {
  if (QUOTED.has(node.type)) {
    for (let i = node.startIndex; i < node.endIndex; ++i) if (out[i] !== '\n') out[i] = ' ';
    return out;
  }
  for (const child of node.children) masked(text, child, out);
  return out;
}
function newer_syntax(text, tree) {
  const found = [];
  for (const node of tree.rootNode.descendantsOfType(['pipeline_chain_tail'])) {
    found.push({ index: node.startIndex, what: 'pipeline chain (&& or ||)' });
  }
  const plain = masked(text, tree.rootNode, text.split('')).join('');
  const rules = [
    [/&&|\|\|/g, 'pipeline chain (&& or ||)'],
    [/\?\?=?/g, 'null-coalescing operator (?? or ??=)'],
    [/\?\.|\?\[/g, 'null-conditional member access (?. or ?[)'],
    // A ternary: a "?" between blanks, not a command in a pipeline (the
    // Where-Object alias), followed by " : " in the same statement.
    [/[^|{;(\s]\s+\?\s+[^;]*?\s:\s/g, 'ternary operator (a ? b : c)'],
  ];
  for (const [pattern, what] of rules) {
    for (const match of plain.matchAll(pattern)) found.push({ index: match.index, what });
  }
  const seen = new Set();
  return found.filter(({ index, what }) => !seen.has(what + index) && seen.add(what + index));
}
function position(text, index) {
  const before = text.slice(0, index);
  const row = before.split('\n').length;
  return `${row}:${index - before.lastIndexOf('\n')}`;
}

let failed = false;
for (const file of files) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (error) {
    console.error(`${file}: cannot read: ${error.message}`);
    process.exit(2);
  }
  const tree = parser.parse(text);
  const found = faults(tree.rootNode, []);
  // A tree flagged as broken must show where.
  if (found.length === 0 && tree.rootNode.hasError) found.push(tree.rootNode);
  for (const node of found) {
    const kind = node.isMissing ? `MISSING ${node.type}` : 'ERROR';
    const near = text.slice(node.startIndex, Math.min(node.endIndex, node.startIndex + 40));
    console.log(`${file}:${node.startPosition.row + 1}:${node.startPosition.column + 1}: ${kind} near ${JSON.stringify(near)}`);
    failed = true;
  }
  for (const { index, what } of newer_syntax(text, tree)) {
    const near = text.slice(index, index + 40);
    console.log(`${file}:${position(text, index)}: not Windows PowerShell 5.1: ${what} near ${JSON.stringify(near)}`);
    failed = true;
  }
  tree.delete();
}
process.exit(failed ? 1 : 0);

'use strict';
// ESLint over the viewer page's parts (web/*.js), run from the tree's top
// (ctest's page_lint). The page's parts share one <script> element and the
// worker's parts the worker's, in the order of web/index.html's @include
// lines: each part sees the top-level names the other parts of its element
// declare, besides the browser's (or a worker's) own, and a top-level name is
// in use where another part, or the markup (onclick), names it.
const fs = require('node:fs');
const path = require('node:path');
const js = require('@eslint/js');
const globals = require('globals');

const WEB = path.join(__dirname, '..', '..', 'web');

// Each script element of the page, as the parts it is made of.
function scriptParts() {
  const page = read('index.html');
  return [...page.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)].map(([, attributes, body]) => ({
    worker: attributes.includes('video-worker'),
    parts: [...body.matchAll(/^@include (\S+\.js)@$/gm)].map(m => m[1]),
  }));
}

// Top-level declarations: they start a line, as the tree's formatting has them.
function read(part) {
  return fs.readFileSync(path.join(WEB, part), 'utf8');
}

function topLevelNames(part) {
  const text = read(part);
  const names = {};
  for (const [, kind, name, list] of text.matchAll(/^(?:async )?(function|const|let|class) (?:(\w+)|\{([^}]*)\})/gm)) {
    for (const n of name ? [name] : list.split(',').map(s => s.trim().split(/\s*:\s*/).pop())) {
      names[n] = kind === 'let' ? 'writable' : 'readonly';
    }
  }
  return names;
}

const markup = read('index.html').replace(/^@include .*$/gm, '');
const configs = [];
for (const { worker, parts } of scriptParts()) {
  const declared = Object.fromEntries(parts.map(part => [part, topLevelNames(part)]));
  for (const part of parts) {
    const others = Object.assign({}, ...parts.filter(p => p !== part).map(p => declared[p]));
    const elsewhere = [markup, ...parts.filter(p => p !== part).map(read)].join('\n');
    const usedElsewhere = Object.keys(declared[part]).filter(n => new RegExp('\\b' + n + '\\b').test(elsewhere));
    configs.push({
      files: ['web/' + part],
      languageOptions: {
        ecmaVersion: 2022,
        sourceType: 'script',
        // module: the line that lets Node load a part (module.exports).
        globals: { ...(worker ? globals.worker : globals.browser), ...others, module: 'readonly' },
      },
      rules: usedElsewhere.length ? { 'no-unused-vars': ['error', { varsIgnorePattern: `^(${usedElsewhere.join('|')})$` }] } : {},
    });
  }
}

module.exports = [
  { files: ['web/*.js'], ...js.configs.recommended },
  ...configs,
];

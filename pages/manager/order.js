'use strict';
// The file table's order: the listing sorted and filtered for display.

// The page's locale-aware text comparison, made once: far quicker than
// localeCompare for every pair of a large folder.
const collate = new Intl.Collator().compare;
function compareEntries(a, b) {
  let c = 0;
  switch (S.sortKey) {
    case 'mtime': c = (a.modified_ms || 0) - (b.modified_ms || 0); break;
    case 'size': c = (a.size || 0) - (b.size || 0); break;
    case 'type': c = collate(extension(a.name), extension(b.name)); break;
    default: c = collate(a.name, b.name);
  }
  if (c === 0) c = collate(a.name, b.name);
  return S.sortAsc ? c : -c;
}

// Sorting a big folder with the collator costs a collator call per
// comparison, most of the time of opening it. Instead the names are put in
// the collator's order once per listing, and every sort compares numbers:
// each item's place in that order (`rank`) and its extension's (`extRank`).
// The name order comes from the characters' ranks in the collator's order
// at base strength: the names are sorted by those ranks, a few characters
// at a time packed into one number (a native numeric sort), and names
// whose ranks are all equal are ordered by the collator. The order is then
// checked pair by pair with the collator wherever a name holds a character
// the ranks may misjudge (contractions, expansions, ignorable characters):
// where they did, the names are sorted with the collator after all. The
// result is always the collator's order.
const collateBase = new Intl.Collator(undefined, { sensitivity: 'base' }).compare;
// Characters whose ranks always judge as the collator does: printable ASCII
// and the CJK ideographs, each one collation element in the root order and
// in the tailorings of these languages (the others may contract ASCII
// letters).
const SIMPLE_LANGUAGES = new Set(['en', 'zh', 'ja', 'ko', 'de', 'fr', 'it', 'pt', 'nl', 'ru', 'und']);
const simpleLocale = SIMPLE_LANGUAGES.has(new Intl.Collator().resolvedOptions().locale.split('-')[0]);
const simpleChar = (c) => simpleLocale && ((c >= 0x20 && c <= 0x7e) || (c >= 0x4e00 && c <= 0x9fff));
function collatorOrder(names) {
  return names.map((n, i) => i).sort((a, b) => collate(names[a], names[b]));
}
const INDEX_SPAN = 2 ** 20;  // the index in the low bits of a packed number
function keyedOrder(names) {
  const n = names.length;
  if (n >= INDEX_SPAN) return null;
  const seen = new Uint8Array(65536);
  const chars = [];
  const simple = new Uint8Array(n);
  for (let j = 0; j < n; j++) {
    const name = names[j];
    let plain = 1;
    for (let i = 0; i < name.length; i++) {
      const c = name.charCodeAt(i);
      // Characters beyond one code unit are left to the collator.
      if (c >= 0xd800 && c <= 0xdfff) return null;
      if (!seen[c]) { seen[c] = 1; chars.push(String.fromCharCode(c)); }
      if (plain && !simpleChar(c)) plain = 0;
    }
    simple[j] = plain;
  }
  chars.sort(collateBase);
  const table = new Uint16Array(65536);
  let rank = 1;
  for (let i = 0; i < chars.length; i++) {
    if (i > 0 && collateBase(chars[i - 1], chars[i]) !== 0) rank += 1;
    table[chars[i].charCodeAt(0)] = rank;
  }
  // Ranks from 1; 0 stands for the end of a name, which sorts first.
  const base = rank + 1;
  const per = Math.max(1, Math.floor(32 / Math.log2(base)));
  const order = new Int32Array(n);
  for (let i = 0; i < n; i++) order[i] = i;
  const pending = [[0, n, 0]];
  while (pending.length) {
    const [from, to, depth] = pending.pop();
    const packed = new Float64Array(to - from);
    for (let j = from; j < to; j++) {
      const i = order[j];
      const name = names[i];
      let v = 0;
      for (let p = depth; p < depth + per; p++) v = v * base + (p < name.length ? table[name.charCodeAt(p)] : 0);
      packed[j - from] = v * INDEX_SPAN + i;
    }
    packed.sort();
    let run = from;
    let runValue = -1;
    let runEnded = true;
    for (let j = from; j <= to; j++) {
      let value = -2;
      if (j < to) {
        const i = packed[j - from] % INDEX_SPAN;
        value = (packed[j - from] - i) / INDEX_SPAN;
        order[j] = i;
      }
      if (value !== runValue) {
        if (j - run > 1) {
          if (!runEnded) pending.push([run, j, depth + per]);
          else {
            // Equal at base strength: the collator orders them.
            const same = Array.from(order.subarray(run, j)).sort((a, b) => collate(names[a], names[b]));
            order.set(same, run);
          }
        }
        run = j;
        runValue = value;
        runEnded = true;
      }
      if (j < to && names[order[j]].length > depth + per) runEnded = false;
    }
  }
  for (let j = 1; j < n; j++) {
    const a = order[j - 1];
    const b = order[j];
    if ((!simple[a] || !simple[b]) && collate(names[a], names[b]) > 0) return null;
  }
  return order;
}
function rankItems(items) {
  const names = items.map((x) => x.name);
  const order = (items.length > 200 && keyedOrder(names)) || collatorOrder(names);
  order.forEach((i, r) => { items[i].rank = r; });
}
// The extensions' ranks, at the first sort by type of a listing.
function rankExtensions(items) {
  for (const x of items) x.ext = extension(x.name);
  const exts = [...new Set(items.map((x) => x.ext))].sort(collate);
  const extRank = new Map();
  let r = 0;
  exts.forEach((x, i) => {
    if (i > 0 && collate(exts[i - 1], x) !== 0) r += 1;
    extRank.set(x, r);
  });
  for (const x of items) x.extRank = extRank.get(x.ext);
}
// The comparison of compareEntries over the ranks: equal names compare
// equal, so the tie-break by name is the rank.
function compareRanked(a, b) {
  let c = 0;
  switch (S.sortKey) {
    case 'mtime': c = a.modified_ms - b.modified_ms; break;
    case 'size': c = a.size - b.size; break;
    case 'type': c = a.extRank - b.extRank; break;
    default: break;
  }
  if (c === 0) c = a.rank - b.rank;
  return S.sortAsc ? c : -c;
}
// The listing in display order, with what each row shows, worked out once
// per listing and sort order: a search only filters it.
let sorted = null;
function sortedEntries() {
  if (sorted && sorted.entries === S.entries && sorted.key === S.sortKey && sorted.asc === S.sortAsc) return sorted;
  const same = sorted && sorted.entries === S.entries;
  const items = S.entries;
  if (!same) rankItems(items);
  const typed = (same && sorted.typed) || S.sortKey === 'type';
  if (typed && !(same && sorted.typed)) rankExtensions(items);
  const dirs = [];
  const files = [];
  if (S.sortKey === 'name') {
    // The name order itself: no sort at all.
    const byRank = new Array(items.length);
    for (const x of items) byRank[x.rank] = x;
    for (const x of byRank) (x.kind === 'Dir' ? dirs : files).push(x);
    if (!S.sortAsc) { dirs.reverse(); files.reverse(); }
  } else {
    for (const x of items) (x.kind === 'Dir' ? dirs : files).push(x);
    dirs.sort(compareRanked);
    files.sort(compareRanked);
  }
  sorted = {
    entries: S.entries, key: S.sortKey, asc: S.sortAsc, typed, list: dirs.concat(files), byName: same ? sorted.byName : null,
  };
  return sorted;
}
// The listed entry of each name, made when a row first reacts rather than
// with every listing.
function entryNamed(name) {
  const s = sortedEntries();
  if (!s.byName) s.byName = new Map(S.entries.map((e) => [e.name, e]));
  return s.byName.get(name);
}
function viewEntries() {
  const q = S.query.trim().toLowerCase();
  const { list } = sortedEntries();
  // Lower-cased at the first search, not for every listing.
  return q ? list.filter((x) => (x.lower ??= x.name.toLowerCase()).includes(q)) : list;
}

// Element engine run inside the page: selector parsing with :has-text, role and
// accessible-name matching, exact text, shadow-root piercing, element states and
// actions. One call per operation keeps round trips to the browser low.
// Evaluated as one expression that installs globalThis.__zelvoCdp once per world.
(() => {
  if (globalThis.__zelvoCdp) return;
  const norm = (s) => String(s).replace(/\s+/g, ' ').trim();
  const SKIP = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'HEAD']);

  // Parent across shadow boundaries.
  const parentOf = (e) => {
    if (e.parentElement) return e.parentElement;
    const p = e.parentNode;
    return p && p.nodeType === 11 && p.host ? p.host : null;
  };

  function deepElements(root) {
    const out = [];
    const walk = (node) => {
      for (let c = node.firstElementChild; c; c = c.nextElementSibling) {
        out.push(c);
        if (c.shadowRoot) walk(c.shadowRoot);
        walk(c);
      }
    };
    walk(root);
    return out;
  }

  function hasShadow(all) {
    for (const e of all) if (e.shadowRoot) return true;
    return false;
  }

  // Text of an element in the composed tree (shadow content first, then light children).
  function rawText(e, memo) {
    let t = memo.get(e);
    if (t !== undefined) return t;
    t = '';
    const add = (list) => {
      for (const c of list) {
        if (c.nodeType === 3) t += c.data;
        else if (c.nodeType === 1 && !SKIP.has(c.nodeName)) t += rawText(c, memo);
      }
    };
    if (e.shadowRoot) add(e.shadowRoot.childNodes);
    add(e.childNodes);
    memo.set(e, t);
    return t;
  }

  // --- CSS with :has-text ---------------------------------------------------------
  function unquote(s) {
    s = s.trim();
    const q = s[0];
    if ((q === '"' || q === "'") && s.length >= 2 && s[s.length - 1] === q) {
      let out = '';
      for (let i = 1; i < s.length - 1; i++) {
        if (s[i] === '\\' && i + 1 < s.length - 1) { out += s[++i]; continue; }
        out += s[i];
      }
      return out;
    }
    return s;
  }

  // Skips a quoted string starting at i; returns the index of its closing quote.
  function skipQuoted(sel, i) {
    const q = sel[i];
    let j = i + 1;
    while (j < sel.length && sel[j] !== q) { if (sel[j] === '\\') j++; j++; }
    return j;
  }

  // Index of the bracket closing the one at i (quotes and escapes respected).
  function closing(sel, i) {
    const open = sel[i], close = open === '(' ? ')' : ']';
    let depth = 0;
    for (let j = i; j < sel.length; j++) {
      const d = sel[j];
      if (d === '"' || d === "'") { j = skipQuoted(sel, j); continue; }
      if (d === '\\') { j++; continue; }
      if (d === open) depth++;
      else if (d === close && --depth === 0) return j;
    }
    throw new Error('unbalanced ' + open + ' in selector: ' + sel);
  }

  // -> [[{comb, css, texts}]]: the alternatives, each a list of compound steps.
  function parse(sel) {
    const alts = [];
    let steps = [], css = '', texts = [], comb = ' ';
    const flush = () => {
      if (css.trim() === '' && texts.length === 0) return;
      steps.push({ comb, css: css.trim() || '*', texts });
      css = '';
      texts = [];
      comb = ' ';
    };
    for (let i = 0; i < sel.length;) {
      const c = sel[i];
      if (c === '"' || c === "'") { const j = skipQuoted(sel, i); css += sel.slice(i, j + 1); i = j + 1; continue; }
      if (c === '\\') { css += sel.slice(i, i + 2); i += 2; continue; }
      if (c === ':' && sel.startsWith(':has-text(', i)) {
        const j = closing(sel, i + 9);
        texts.push(norm(unquote(sel.slice(i + 10, j))).toLowerCase());
        i = j + 1;
        continue;
      }
      if (c === '(' || c === '[') { const j = closing(sel, i); css += sel.slice(i, j + 1); i = j + 1; continue; }
      if (c === ',') {
        flush();
        if (!steps.length) throw new Error('empty part in selector: ' + sel);
        alts.push(steps);
        steps = [];
        comb = ' ';
        i++;
        continue;
      }
      if (c === '>' || c === '+' || c === '~') {
        flush();
        if (!steps.length) throw new Error('selector starts with a combinator: ' + sel);
        comb = c;
        i++;
        continue;
      }
      if (/\s/.test(c)) { flush(); i++; continue; }
      css += c;
      i++;
    }
    flush();
    if (!steps.length) throw new Error('empty selector');
    alts.push(steps);
    return alts;
  }

  function matchesCss(e, css) {
    return css === '*' || e.matches(css);
  }

  function related(e, comb, set) {
    if (comb === ' ') {
      for (let p = parentOf(e); p; p = parentOf(p)) if (set.has(p)) return true;
      return false;
    }
    if (comb === '>') { const p = parentOf(e); return !!p && set.has(p); }
    if (comb === '+') { const p = e.previousElementSibling; return !!p && set.has(p); }
    if (comb === '~') {
      for (let p = e.previousElementSibling; p; p = p.previousElementSibling) if (set.has(p)) return true;
      return false;
    }
    return false;
  }

  function queryCss(sel, doc) {
    const plain = !sel.includes(':has-text(');
    if (plain) {
      let all = null;
      // Native query when no open shadow root could hide matches.
      all = deepElements(doc);
      if (!hasShadow(all)) return Array.from(doc.querySelectorAll(sel));
      return general(parse(sel), all);
    }
    return general(parse(sel), deepElements(doc));
  }

  function general(alts, all) {
    const memo = new Map();
    const lowered = new Map();
    const textOf = (e) => {
      let t = lowered.get(e);
      if (t === undefined) { t = norm(rawText(e, memo)).toLowerCase(); lowered.set(e, t); }
      return t;
    };
    const found = new Set();
    for (const steps of alts) {
      let prev = null;
      for (const step of steps) {
        const cur = new Set();
        for (const e of all) {
          if (!matchesCss(e, step.css)) continue;
          if (prev && !related(e, step.comb, prev)) continue;
          if (step.texts.length && !step.texts.every((t) => textOf(e).includes(t))) continue;
          cur.add(e);
        }
        prev = cur;
        if (cur.size === 0) break;
      }
      for (const e of prev) found.add(e);
    }
    if (found.size === 0) return [];
    return all.filter((e) => found.has(e));
  }

  // --- roles and accessible names -------------------------------------------------
  const INPUT_ROLES = {
    button: 'button', submit: 'button', reset: 'button', image: 'button',
    checkbox: 'checkbox', radio: 'radio', range: 'slider', number: 'spinbutton',
    search: 'searchbox', email: 'textbox', tel: 'textbox', text: 'textbox', url: 'textbox',
    password: 'textbox', '': 'textbox',
  };
  const TAG_ROLES = {
    BUTTON: 'button', TEXTAREA: 'textbox', OPTION: 'option', H1: 'heading', H2: 'heading',
    H3: 'heading', H4: 'heading', H5: 'heading', H6: 'heading', UL: 'list', OL: 'list',
    MENU: 'list', LI: 'listitem', NAV: 'navigation', MAIN: 'main', ASIDE: 'complementary',
    DIALOG: 'dialog', TABLE: 'table', TR: 'row', TD: 'cell', TH: 'columnheader',
    THEAD: 'rowgroup', TBODY: 'rowgroup', TFOOT: 'rowgroup', ARTICLE: 'article',
    HR: 'separator', FIELDSET: 'group', DETAILS: 'group', PROGRESS: 'progressbar',
    OUTPUT: 'status', DL: 'list', DD: 'definition', DT: 'term', FIGURE: 'figure',
    METER: 'meter', OPTGROUP: 'group', SUMMARY: 'button',
  };
  const NAME_FROM_CONTENT = new Set([
    'button', 'cell', 'checkbox', 'columnheader', 'gridcell', 'heading', 'link', 'menuitem',
    'menuitemcheckbox', 'menuitemradio', 'option', 'radio', 'row', 'rowheader', 'switch', 'tab',
    'tooltip', 'treeitem',
  ]);
  const KNOWN_ROLES = new Set(['alert', 'alertdialog', 'application', 'article', 'banner',
    'blockquote', 'button', 'caption', 'cell', 'checkbox', 'code', 'columnheader', 'combobox',
    'complementary', 'contentinfo', 'definition', 'deletion', 'dialog', 'directory', 'document',
    'emphasis', 'feed', 'figure', 'form', 'generic', 'grid', 'gridcell', 'group', 'heading', 'img',
    'insertion', 'link', 'list', 'listbox', 'listitem', 'log', 'main', 'marquee', 'math', 'meter',
    'menu', 'menubar', 'menuitem', 'menuitemcheckbox', 'menuitemradio', 'navigation', 'none',
    'note', 'option', 'paragraph', 'presentation', 'progressbar', 'radio', 'radiogroup', 'region',
    'row', 'rowgroup', 'rowheader', 'scrollbar', 'search', 'searchbox', 'separator', 'slider',
    'spinbutton', 'status', 'strong', 'subscript', 'superscript', 'switch', 'tab', 'table',
    'tablist', 'tabpanel', 'term', 'textbox', 'time', 'timer', 'toolbar', 'tooltip', 'tree',
    'treegrid', 'treeitem']);

  function roleOf(e) {
    const explicit = (e.getAttribute('role') || '').trim().toLowerCase();
    if (explicit) {
      for (const r of explicit.split(/\s+/)) if (KNOWN_ROLES.has(r)) return r;
    }
    const tag = e.nodeName;
    if (tag === 'A' || tag === 'AREA') return e.hasAttribute('href') ? 'link' : null;
    if (tag === 'INPUT') {
      const t = (e.getAttribute('type') || '').toLowerCase();
      if (t === 'hidden') return null;
      if ((t === '' || t === 'text' || t === 'search' || t === 'email' || t === 'tel' || t === 'url') &&
          e.hasAttribute('list')) return 'combobox';
      return INPUT_ROLES[t] || 'textbox';
    }
    if (tag === 'SELECT') return e.multiple || e.size > 1 ? 'listbox' : 'combobox';
    if (tag === 'IMG') return e.getAttribute('alt') === '' ? 'presentation' : 'img';
    if (tag === 'SECTION') return e.hasAttribute('aria-label') || e.hasAttribute('aria-labelledby') ? 'region' : null;
    if (tag === 'FORM') return e.hasAttribute('aria-label') || e.hasAttribute('aria-labelledby') || e.hasAttribute('name') ? 'form' : null;
    if (tag === 'HEADER') return 'banner';
    if (tag === 'FOOTER') return 'contentinfo';
    return TAG_ROLES[tag] || null;
  }

  function isHidden(e) {
    for (let p = e; p; p = parentOf(p)) {
      if (p.getAttribute && p.getAttribute('aria-hidden') === 'true') return true;
    }
    if (typeof e.checkVisibility === 'function') {
      const s = getComputedStyle(e);
      if (s.display === 'contents') return false;
      return !e.checkVisibility({ visibilityProperty: true });
    }
    return false;
  }

  function textAlternative(node, visited) {
    if (node.nodeType === 3) return node.data;
    if (node.nodeType !== 1 || SKIP.has(node.nodeName) || visited.has(node)) return '';
    visited.add(node);
    const label = node.getAttribute('aria-label');
    if (label && label.trim()) return ' ' + label + ' ';
    if (node.nodeName === 'IMG' || (node.nodeName === 'INPUT' && node.type === 'image'))
      return ' ' + (node.getAttribute('alt') || '') + ' ';
    if (node.nodeName === 'INPUT' || node.nodeName === 'TEXTAREA') return ' ' + (node.value || '') + ' ';
    if (node !== visited.root && isHidden(node)) return '';
    let s = '';
    const kids = [];
    if (node.shadowRoot) kids.push(...node.shadowRoot.childNodes);
    kids.push(...node.childNodes);
    for (const c of kids) {
      if (c.nodeType === 1 && c.nodeName === 'SLOT') {
        const assigned = c.assignedNodes();
        for (const a of (assigned.length ? assigned : c.childNodes)) s += textAlternative(a, visited);
        continue;
      }
      s += textAlternative(c, visited);
    }
    const block = getComputedStyle(node).display;
    if (block && block !== 'inline' && block !== 'contents') s = ' ' + s + ' ';
    return s;
  }

  function byIds(e, ids) {
    const root = e.getRootNode();
    return ids.split(/\s+/).filter(Boolean).map((id) => (root.getElementById ? root.getElementById(id) : null) ||
      e.ownerDocument.getElementById(id)).filter(Boolean);
  }

  function accessibleName(e, role) {
    const lb = e.getAttribute('aria-labelledby');
    if (lb) {
      const refs = byIds(e, lb);
      if (refs.length) return norm(refs.map((r) => { const v = new Set(); v.root = r; return textAlternative(r, v); }).join(' '));
    }
    const al = e.getAttribute('aria-label');
    if (al && al.trim()) return norm(al);
    const tag = e.nodeName;
    if (tag === 'INPUT') {
      const t = (e.getAttribute('type') || '').toLowerCase();
      if (t === 'button' || t === 'submit' || t === 'reset') {
        if (e.hasAttribute('value')) return norm(e.value);
        return t === 'submit' ? 'Submit' : t === 'reset' ? 'Reset' : '';
      }
      if (t === 'image') return norm(e.getAttribute('alt') || e.getAttribute('value') || 'Submit');
    }
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || tag === 'METER' || tag === 'PROGRESS' || tag === 'OUTPUT') {
      if (e.labels && e.labels.length) {
        return norm(Array.from(e.labels).map((l) => { const v = new Set(); v.add(e); v.root = l; return textAlternative(l, v); }).join(' '));
      }
      const title = e.getAttribute('title');
      if (title && title.trim()) return norm(title);
      const ph = e.getAttribute('placeholder');
      if (ph && ph.trim()) return norm(ph);
      return '';
    }
    if (tag === 'IMG' || tag === 'AREA') {
      const alt = e.getAttribute('alt');
      if (alt && alt.trim()) return norm(alt);
    }
    if (tag === 'FIELDSET') {
      const lg = e.querySelector(':scope > legend');
      if (lg) return norm(lg.textContent);
    }
    if (tag === 'TABLE' && e.caption) return norm(e.caption.textContent);
    if (NAME_FROM_CONTENT.has(role)) {
      const v = new Set();
      v.root = e;
      const s = norm(textAlternative(e, v));
      if (s) return s;
    }
    const title = e.getAttribute('title');
    return title ? norm(title) : '';
  }

  function queryRole(role, name, doc) {
    role = String(role).toLowerCase();
    const want = name == null ? null : norm(name);
    const out = [];
    for (const e of deepElements(doc)) {
      if (roleOf(e) !== role) continue;
      if (isHidden(e)) continue;
      if (want !== null && accessibleName(e, role) !== want) continue;
      out.push(e);
    }
    return out;
  }

  function queryText(text, doc) {
    const want = norm(text);
    const memo = new Map();
    const out = [];
    const all = deepElements(doc);
    const eq = (e) => {
      if (SKIP.has(e.nodeName) || e.nodeName === 'TITLE') return false;
      if (e.nodeName === 'INPUT' && ['button', 'submit', 'reset'].includes(e.type)) return norm(e.value) === want;
      return norm(rawText(e, memo)) === want;
    };
    for (const e of all) {
      if (!eq(e)) continue;
      // The innermost element holding the text: no child holds it all alone.
      let child = false;
      const kids = [];
      if (e.shadowRoot) kids.push(...e.shadowRoot.children);
      kids.push(...e.children);
      for (const c of kids) if (eq(c)) { child = true; break; }
      if (!child) out.push(e);
    }
    return out;
  }

  // What the automation engine itself puts into a page (the pointer overlay): never
  // a match of any query, so that a search sees the page as its author made it.
  const MARK_SELECTOR = '#rpa-pointer, [data-zelvo-mark]';
  function isMark(e) {
    for (let p = e; p; p = parentOf(p)) if (p.matches && p.matches(MARK_SELECTOR)) return true;
    return false;
  }

  function query(q, doc = document) {
    let found;
    if (q.kind === 'css') found = queryCss(q.sel, doc);
    else if (q.kind === 'role') found = queryRole(q.role, q.name, doc);
    else if (q.kind === 'text') found = queryText(q.text, doc);
    else throw new Error('unknown query kind ' + q.kind);
    if (!doc.querySelector(MARK_SELECTOR)) return found;
    return found.filter((e) => !isMark(e));
  }

  // --- element state --------------------------------------------------------------
  function rectOf(e) {
    const r = e.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  }

  function isVisible(e) {
    const r = e.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    const s = getComputedStyle(e);
    if (s.visibility !== 'visible') return false;
    if (typeof e.checkVisibility === 'function' && !e.checkVisibility({ opacityProperty: false })) return false;
    return true;
  }

  function isEnabled(e) {
    if ('disabled' in e && e.disabled) return false;
    for (let p = e; p; p = parentOf(p)) {
      if (p.getAttribute && p.getAttribute('aria-disabled') === 'true') return false;
      if (p.nodeName === 'FIELDSET' && p.disabled) {
        const legend = p.querySelector(':scope > legend');
        if (!legend || !legend.contains(e)) return false;
      }
    }
    return true;
  }

  function deepElementFromPoint(doc, x, y) {
    let el = doc.elementFromPoint(x, y);
    while (el && el.shadowRoot) {
      const inner = el.shadowRoot.elementFromPoint(x, y);
      if (!inner || inner === el) break;
      el = inner;
    }
    return el;
  }

  function composedContains(outer, inner) {
    for (let p = inner; p; p = parentOf(p)) if (p === outer) return true;
    return false;
  }

  function describe(e) {
    if (!e) return 'nothing';
    let s = e.nodeName.toLowerCase();
    if (e.id) s += '#' + e.id;
    if (typeof e.className === 'string' && e.className.trim()) s += '.' + e.className.trim().split(/\s+/).join('.');
    return s;
  }

  // The element's own boxes (one per line of an inline element, transformed boxes as
  // their bounds), largest first.
  function boxesOf(e) {
    const out = [];
    for (const r of e.getClientRects()) {
      if (r.width > 0 && r.height > 0) out.push({ x: r.x, y: r.y, width: r.width, height: r.height });
    }
    if (!out.length) {
      // An inline holding only blocks has no line boxes of its own.
      const r = e.getBoundingClientRect();
      if (r.width > 0 && r.height > 0 && getComputedStyle(e).display !== 'none') out.push(rectOf(e));
    }
    out.sort((a, b) => b.width * b.height - a.width * a.height);
    return out;
  }

  // Whether a click at (x, y) of this document reaches e: the hit element is e or inside
  // it (across shadow roots); with `ancestor`, also an element that contains e.
  function reaches(e, x, y, ancestor) {
    if (!(x >= 0 && y >= 0 && x < window.innerWidth && y < window.innerHeight)) return { ok: false, hit: null };
    const hit = deepElementFromPoint(document, x, y);
    const ok = !!hit && (composedContains(e, hit) || (ancestor && composedContains(hit, e)));
    return { ok, hit };
  }

  // A point where a click reaches e: the centre of its largest box that the hit test
  // confirms, else the centres of the others, else other points inside the boxes (a
  // sticky header or a banner may cover part of it). None: what covers it.
  const OTHER_POINTS = [[0.5, 0.75], [0.5, 0.25], [0.25, 0.5], [0.75, 0.5],
                        [0.25, 0.75], [0.75, 0.75], [0.25, 0.25], [0.75, 0.25], [0.5, 0.9], [0.5, 0.1]];
  function freePoint(e, ancestor, prefer) {
    const boxes = boxesOf(e);
    if (!boxes.length) return { hasBox: false };
    if (!isVisible(e)) return { hasBox: true, point: null, hidden: true, cover: '' };
    let cover = null;
    const tryAt = (x, y) => {
      const r = reaches(e, x, y, ancestor);
      if (!r.ok && r.hit && !cover) cover = r.hit;
      return r.ok;
    };
    if (prefer && tryAt(prefer.x, prefer.y)) return { hasBox: true, point: prefer };
    for (const b of boxes) {
      const p = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
      if (tryAt(p.x, p.y)) return { hasBox: true, point: p };
    }
    for (const b of boxes) {
      for (const [fx, fy] of OTHER_POINTS) {
        const p = { x: b.x + b.width * fx, y: b.y + b.height * fy };
        if (tryAt(p.x, p.y)) return { hasBox: true, point: p };
      }
    }
    return { hasBox: true, point: null, cover: cover ? describe(cover) : '' };
  }

  function inViewport(r) {
    const w = window.innerWidth, h = window.innerHeight;
    return r.x >= 0 && r.y >= 0 && r.x + r.width <= w && r.y + r.height <= h;
  }

  const nextFrame = () => new Promise((resolve) => {
    let done = false;
    const finish = () => { if (!done) { done = true; resolve(); } };
    // One animation frame; hidden tabs get none, so a short timer stands in.
    requestAnimationFrame(finish);
    setTimeout(finish, 30);
  });

  function setValue(e, value) {
    const tag = e.nodeName;
    if (tag === 'INPUT' || tag === 'TEXTAREA') {
      if (e.readOnly) throw new Error('element is read-only: ' + describe(e));
      if (e.disabled) throw new Error('element is disabled: ' + describe(e));
      const proto = tag === 'INPUT' ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
      e.focus();
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, value);
    } else if (tag === 'SELECT') {
      e.focus();
      const opt = Array.from(e.options).find((o) => o.value === value || norm(o.textContent) === value);
      if (!opt && value !== '') throw new Error('no option "' + value + '" in ' + describe(e));
      e.value = opt ? opt.value : '';
    } else if (e.isContentEditable) {
      e.focus();
      e.textContent = value;
    } else {
      throw new Error('element cannot be filled: ' + describe(e));
    }
    e.dispatchEvent(new InputEvent('input', { bubbles: true, composed: true, inputType: 'insertText', data: value }));
    e.dispatchEvent(new Event('change', { bubbles: true }));
  }

  function deepActive(doc) {
    let a = doc.activeElement;
    while (a && a.shadowRoot && a.shadowRoot.activeElement) a = a.shadowRoot.activeElement;
    return a;
  }

  // Synchronous except 'actionable', which waits for a frame to check stability.
  function run(a) {
    const els = query(a.q);
    if (a.op === 'count') return els.length;
    const e = els[0];
    if (a.op === 'handle') return e || null;
    if (a.op === 'visible') return !!e && isVisible(e);
    if (!e) return { found: false };
    switch (a.op) {
      case 'box': {
        const r = rectOf(e);
        return { found: true, rect: r, hasBox: r.width > 0 && r.height > 0 && getComputedStyle(e).display !== 'none' };
      }
      case 'text': return { found: true, value: e.innerText !== undefined ? e.innerText : e.textContent };
      case 'value': return { found: true, value: 'value' in e ? String(e.value) : '' };
      case 'scroll': {
        if (!inViewport(rectOf(e))) e.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
        return { found: true, rect: rectOf(e) };
      }
      case 'focus':
        e.focus();
        return { found: true, focused: deepActive(document) === e };
      case 'fill':
        setValue(e, a.value);
        return { found: true };
      case 'domclick':
        e.click();
        return { found: true };
      case 'point': return Object.assign({ found: true }, freePoint(e, false, a.prefer || null));
      case 'actionable': return actionable(e, a);
    }
    throw new Error('unknown operation ' + a.op);
  }

  async function actionable(e, a) {
    // Scroll, then check visible, enabled, stable and not covered at the centre.
    let r = rectOf(e);
    if (!inViewport(r) && isVisible(e)) {
      e.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
      r = rectOf(e);
    }
    if (!a.force) {
      if (!isVisible(e)) return { found: true, ok: false, reason: 'element is not visible' };
      if (!isEnabled(e)) return { found: true, ok: false, reason: 'element is disabled' };
      await nextFrame();
      const r2 = rectOf(e);
      if (r2.x !== r.x || r2.y !== r.y || r2.width !== r.width || r2.height !== r.height)
        return { found: true, ok: false, reason: 'element is moving' };
    }
    if (!(r.width > 0 && r.height > 0)) return { found: true, ok: false, reason: 'element has no box' };
    if (a.force) {
      const p = { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      return { found: true, ok: true, point: p };
    }
    const f = freePoint(e, true, null);
    if (!f.hasBox) return { found: true, ok: false, reason: 'element has no box' };
    if (!f.point) {
      const reason = f.cover ? f.cover + ' would receive the click instead of ' + describe(e) : 'element is outside the viewport';
      return { found: true, ok: false, reason };
    }
    return { found: true, ok: true, point: f.point };
  }

  async function withFirst(a, fn) {
    const e = query(a.q)[0];
    if (!e) return { found: false };
    return { found: true, value: await fn(e, a.arg) };
  }

  // Match counts for several frames of this process at once: slot -1 is this
  // document, slot i the document of the i-th frame element passed (-2: unreachable).
  function countMany(a, owners) {
    return a.items.map((it) => {
      let doc = document;
      if (it.slot >= 0) {
        const owner = owners[it.slot];
        try { doc = owner && owner.isConnected ? owner.contentDocument : null; } catch (e) { doc = null; }
      }
      return doc ? query(it.q, doc).length : -2;
    });
  }

  globalThis.__zelvoCdp = { run, query, withFirst, countMany };
})()

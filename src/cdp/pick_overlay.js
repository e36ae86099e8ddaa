// The pick overlay of one document, run in the frame's isolated world next to the element
// engine (globalThis.__zelvoCdp). It outlines the element under the pointer with the
// selector it proposes and that selector's match count; a click picks, Esc cancels. While
// it is installed, pointer, mouse and key events stop at the window in the capture phase,
// so the page's own handlers never see them.
//
// Called as (a) => …: a.op is 'install' (a.table: snap to the enclosing table and propose
// plain CSS only), 'poll', 'remove' or 'propose' (the proposal for the element at a.x, a.y
// without picking, for measurements). The picked element stays in globalThis.__zelvoPicked
// (a WeakRef) after the overlay is gone, so the pick can be checked against a search.
(a) => {
  const G = globalThis;
  const engine = G.__zelvoCdp;

  if (a.op === 'poll') return G.__zelvoPick ? G.__zelvoPick.poll() : null;
  if (a.op === 'remove') {
    if (G.__zelvoPick) G.__zelvoPick.remove();
    return true;
  }
  if (G.__zelvoPick && a.op === 'install') return G.__zelvoPick.poll();

  const MARK = 'data-zelvo-mark';
  const norm = (s) => String(s).replace(/\s+/g, ' ').trim();
  const parentOf = (e) => {
    if (e.parentElement) return e.parentElement;
    const p = e.parentNode;
    return p && p.nodeType === 11 && p.host ? p.host : null;
  };
  const isMark = (e) => e.hasAttribute(MARK) || e.id === 'rpa-pointer';

  // --- selector proposal ----------------------------------------------------------
  // A name made by a framework or a build step, which the next release renames: a run
  // of digits (ember1234, :r12:, 1700000000), a hash-like token (css-1x2y3z, sc-a1b2c3)
  // or a known generator prefix.
  const GENERATED_PREFIX = /^(css|sc|jsx|svelte|emotion|ng-tns|ng-star|ember|ext-gen|gwt-uid|mui-|radix-|headlessui-|react-|yui_|j_id)/i;
  function looksGenerated(s) {
    if (!s || s.length > 64) return true;
    if (/\d{3,}/.test(s) || s.includes(':')) return true;
    if (GENERATED_PREFIX.test(s) && /\d/.test(s)) return true;
    if (/^(css|sc|jsx|svelte|emotion)-/i.test(s)) return true;
    for (const t of s.split(/[-_.]+/)) {
      const digits = (t.match(/\d/g) || []).length;
      if (t.length >= 5 && digits >= 2 && /[a-z]/i.test(t)) return true;
      if (t.length >= 6 && /^[a-z0-9]+$/i.test(t) && digits >= 1 && /[A-Z]/.test(t) && /[a-z]/.test(t)) return true;
    }
    return false;
  }
  const quote = (v) => '"' + String(v).replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"';
  const plainName = (s) => typeof CSS !== 'undefined' && CSS.escape(s) === s;
  const tagOf = (e) => e.localName || e.nodeName.toLowerCase();

  // Counting as a step counts: the engine's query across open shadow roots; the native
  // query where nothing could differ (no :has-text, no shadow root in the document). For
  // a text the native count compares the element's text content the way the engine does
  // (a substring, case-insensitive); the step's own search checks the pick afterwards.
  let shadowSeen = { at: -1e9, value: false };
  function hasShadowRoots() {
    const now = performance.now();
    if (now - shadowSeen.at < 1000) return shadowSeen.value;
    let found = false;
    const walk = (n) => {
      for (let c = n.firstElementChild; c && !found; c = c.nextElementSibling) {
        if (c.shadowRoot) { found = true; return; }
        walk(c);
      }
    };
    walk(document);
    shadowSeen = { at: now, value: found };
    return found;
  }
  const TEXT_QUERY = /^([a-z][a-z0-9-]*):has-text\("((?:[^"\\]|\\.)*)"\)$/;
  function makeCounter(plain) {
    const shadowy = !plain && hasShadowRoots();
    // Matches without our own marks; only a handful of matches can include one.
    const nativeCount = (sel) => {
      const all = document.querySelectorAll(sel);
      if (all.length > 3) return { n: all.length, first: all[0] };
      const real = Array.prototype.filter.call(all, (e) => !isMark(e));
      return { n: real.length, first: real[0] };
    };
    const textCount = (tag, text) => {
      const want = norm(text.replace(/\\(.)/g, '$1')).toLowerCase();
      let n = 0, first = null;
      for (const e of document.getElementsByTagName(tag)) {
        if (norm(e.textContent).toLowerCase().includes(want)) { if (!n) first = e; n++; }
      }
      return { n, first };
    };
    const run = (sel) => {
      if (plain || !shadowy) {
        if (!sel.includes(':has-text(')) return nativeCount(sel);
        const m = TEXT_QUERY.exec(sel);
        if (m) return textCount(m[1], m[2]);
      }
      const found = engine.query({ kind: 'css', sel }, document);
      return { n: found.length, first: found[0] };
    };
    return {
      count: (sel) => { try { return run(sel).n; } catch (e) { return -1; } },
      unique: (sel, el) => {
        try {
          const r = run(sel);
          return r.n === 1 && r.first === el;
        } catch (e) {
          return false;
        }
      },
    };
  }

  function stableId(e) {
    const id = e.getAttribute('id');
    if (!id || looksGenerated(id)) return null;
    return plainName(id) ? '#' + id : '[id=' + quote(id) + ']';
  }

  function stableClasses(e) {
    const out = [];
    for (const c of e.classList) {
      if (plainName(c) && !looksGenerated(c)) out.push(c);
      if (out.length === 2) break;
    }
    return out;
  }

  // Position among the siblings of the same tag (in the parent or the shadow root).
  function nthOfType(e) {
    const parent = e.parentNode;
    if (!parent) return { index: 1, total: 1 };
    let index = 0, total = 0;
    for (let c = parent.firstElementChild; c; c = c.nextElementSibling) {
      if (c.localName !== e.localName || isMark(c)) continue;
      total++;
      if (c === e) index = total;
    }
    return { index, total };
  }

  function compoundOptions(e) {
    const tag = tagOf(e);
    const opts = [tag];
    const cls = stableClasses(e);
    if (cls.length) opts.push(tag + '.' + cls.join('.'));
    const k = nthOfType(e);
    if (k.total > 1) opts.push(opts[opts.length - 1] + ':nth-of-type(' + k.index + ')');
    return opts;
  }

  // The shortest path of compounds from the element upwards that is unique: each level
  // tries the tag, the tag with stable classes, then its position; an ancestor with a
  // stable id anchors the path.
  function cssPath(el, counter, plain) {
    let suffix = '';
    const up = plain ? (n) => n.parentElement : parentOf;
    for (let n = el, depth = 0; n && depth < 64; n = up(n), depth++) {
      const id = n === el ? null : stableId(n);
      if (id && counter.count(id) === 1) {
        for (const o of compoundOptions(el)) if (counter.unique(id + ' ' + o, el)) return id + ' ' + o;
        if (counter.unique(id + suffix, el)) return id + suffix;
      }
      const opts = compoundOptions(n);
      for (const o of opts) if (counter.unique(o + suffix, el)) return o + suffix;
      suffix = ' > ' + opts[opts.length - 1] + suffix;
    }
    const full = suffix.slice(3);
    return full && counter.unique(full, el) ? full : null;
  }

  const CLICKABLE_ROLES = new Set(['button', 'link', 'menuitem', 'tab', 'option']);
  const isClickable = (e) => (e.localName === 'a' && e.hasAttribute('href')) || e.localName === 'button' ||
    CLICKABLE_ROLES.has((e.getAttribute('role') || '').trim().toLowerCase());

  // What a pick at this element means: the enclosing table for a table step; the
  // enclosing button or link when the pointer is on its icon or label.
  function target(e, table) {
    if (table) {
      for (let p = e; p; p = table === 'plain' ? p.parentElement : parentOf(p)) if (p.localName === 'table') return p;
      return null;
    }
    for (let p = e, i = 0; p && i < 4; p = parentOf(p), i++) if (isClickable(p)) return p;
    return e;
  }

  // Candidate selectors in the order of preference, each unique in this document.
  function propose(el, plain) {
    const counter = makeCounter(plain);
    const out = [];
    const add = (s) => { if (s && !out.includes(s) && counter.unique(s, el)) out.push(s); };
    add(stableId(el));
    for (const attr of ['name', 'data-testid', 'aria-label']) {
      const v = el.getAttribute(attr);
      if (!v || v.length > 80 || /[\n\r]/.test(v)) continue;
      const s = '[' + attr + '=' + quote(v) + ']';
      if (counter.unique(s, el)) { out.push(s); continue; }
      add(tagOf(el) + s);
    }
    if (!plain && isClickable(el)) {
      const text = Array.from(norm(el.textContent)).slice(0, 40).join('');
      if (text) add(tagOf(el) + ':has-text(' + quote(text) + ')');
    }
    const path = cssPath(el, counter, plain);
    if (path) add(path);
    return { candidates: out, count: out.length ? 1 : counter.count(path || tagOf(el)) };
  }

  function describe(e) {
    let s = tagOf(e);
    if (e.id) s += '#' + e.id;
    const text = Array.from(norm(e.textContent || e.getAttribute('aria-label') || e.value || '')).slice(0, 30).join('');
    return text ? s + ' "' + text + '"' : s;
  }

  if (a.op === 'propose') {
    let e = document.elementFromPoint(a.x, a.y);
    while (e && e.shadowRoot) {
      const inner = e.shadowRoot.elementFromPoint(a.x, a.y);
      if (!inner || inner === e) break;
      e = inner;
    }
    const t = e && target(e, a.table ? 'plain' : false);
    return t ? Object.assign({ element: describe(t) }, propose(t, !!a.table)) : null;
  }

  // --- the overlay ----------------------------------------------------------------
  // A new pick ends the tail of the last one at once, or its listeners (registered
  // first) would swallow the events meant for this one.
  if (G.__zelvoPickTail) G.__zelvoPickTail();
  const plain = !!a.table;
  const host = document.createElement('div');
  host.setAttribute(MARK, '');
  host.style.cssText = 'all:initial; position:fixed; left:0; top:0; width:0; height:0; pointer-events:none; z-index:2147483647;';
  const root = host.attachShadow({ mode: 'closed' });
  root.innerHTML =
    '<div id="box" style="position:fixed; display:none; box-sizing:border-box; border:2px solid #ff6a00; ' +
    'background:rgba(255,106,0,0.14); pointer-events:none; z-index:2147483647;"></div>' +
    '<div id="tip" style="position:fixed; display:none; max-width:560px; padding:3px 7px; border-radius:3px; ' +
    'background:#1e1e1e; color:#fff; font:12px/1.4 monospace; white-space:pre; overflow:hidden; text-overflow:ellipsis; ' +
    'pointer-events:none; z-index:2147483647; box-shadow:0 1px 4px rgba(0,0,0,0.5);"></div>';
  const box = root.getElementById('box');
  const tip = root.getElementById('tip');
  const cursor = document.createElement('style');
  cursor.setAttribute(MARK, '');
  cursor.textContent = '*, *::before, *::after { cursor: crosshair !important; }';
  (document.documentElement || document).appendChild(host);
  (document.documentElement || document).appendChild(cursor);

  const state = { status: 'picking', hover: null, pick: null, seq: 0 };
  let current = null;   // the element outlined
  let proposal = null;  // its proposal

  function place() {
    if (!current || !current.isConnected) { box.style.display = 'none'; tip.style.display = 'none'; return; }
    const r = current.getBoundingClientRect();
    box.style.left = r.left + 'px';
    box.style.top = r.top + 'px';
    box.style.width = Math.max(r.width, 1) + 'px';
    box.style.height = Math.max(r.height, 1) + 'px';
    box.style.display = 'block';
    tip.style.display = 'block';
    const below = r.bottom + 4;
    const y = below + 40 < window.innerHeight ? below : Math.max(r.top - 44, 0);
    tip.style.left = Math.max(Math.min(r.left, window.innerWidth - 300), 0) + 'px';
    tip.style.top = y + 'px';
  }

  // The proposal of the outlined element, made once per element.
  function proposed(e) {
    if (!proposal || proposal.el !== e) {
      proposal = Object.assign({ el: e }, propose(e, plain));
      const sel = proposal.candidates[0] || '(没有唯一的选择器)';
      const n = proposal.candidates.length ? 1 : proposal.count;
      tip.textContent = sel + '   · 匹配 ' + n + ' 个\n' + describe(e) + '   · 单击拾取，Esc 取消';
      state.hover = { selector: proposal.candidates[0] || '', count: n };
      place();
    }
    return proposal;
  }

  // The outline moves at once; the selector follows when the pointer has rested for the
  // rest of the frame, so a slow query on a large page never holds the outline back.
  let labelTimer = 0;
  function show(e) {
    if (e === current) { place(); return; }
    current = e;
    state.hover = null;
    tip.textContent = '…';
    place();
    clearTimeout(labelTimer);
    if (e) labelTimer = setTimeout(() => { if (current === e && state.status === 'picking') proposed(e); }, 0);
  }

  function elementOf(ev) {
    const path = ev.composedPath ? ev.composedPath() : [];
    const e = path.length && path[0].nodeType === 1 ? path[0] : ev.target;
    if (!e || e.nodeType !== 1 || isMark(e)) return null;
    // A frame's own overlay shows what is inside it.
    if (e.localName === 'iframe' || e.localName === 'frame') return null;
    return target(e, plain ? 'plain' : false) || null;
  }

  const POINTER = ['pointerdown', 'pointerup', 'pointercancel', 'mousedown', 'mouseup', 'click', 'dblclick',
    'auxclick', 'contextmenu', 'pointerover', 'pointerout', 'pointerenter', 'pointerleave', 'mouseover',
    'mouseout', 'mouseenter', 'mouseleave', 'pointermove', 'mousemove', 'touchstart', 'touchmove', 'touchend',
    'dragstart', 'selectstart', 'keydown', 'keyup', 'keypress', 'beforeinput', 'input'];
  let blocking = true;

  function onEvent(ev) {
    if (!blocking) return;
    ev.stopImmediatePropagation();
    if (ev.cancelable) ev.preventDefault();
    if (state.status !== 'picking') return;
    const type = ev.type;
    if (type === 'keydown') {
      if (ev.key === 'Escape' || ev.key === 'Esc') { state.status = 'cancelled'; state.seq++; show(null); }
      return;
    }
    if (type === 'mousemove' || type === 'pointermove' || type === 'mouseover') {
      show(elementOf(ev));
      return;
    }
    if (type === 'mouseout' && !ev.relatedTarget) { show(null); return; }
    if (type === 'click' && ev.button === 0) {
      const e = elementOf(ev);
      if (!e) return;
      show(e);
      G.__zelvoPicked = new WeakRef(e);
      state.status = 'picked';
      state.seq++;
      const r = e.getBoundingClientRect();
      state.pick = {
        candidates: proposed(e).candidates,
        count: proposed(e).count,
        element: describe(e),
        tag: tagOf(e),
        rect: { x: r.x, y: r.y, width: r.width, height: r.height },
      };
      box.style.borderColor = '#00c853';
      box.style.background = 'rgba(0,200,83,0.18)';
    }
  }
  const onScroll = () => place();
  for (const t of POINTER) window.addEventListener(t, onEvent, true);
  window.addEventListener('scroll', onScroll, true);

  G.__zelvoPick = {
    poll: () => ({ status: state.status, seq: state.seq, hover: state.hover, pick: state.pick }),
    remove: () => {
      delete G.__zelvoPick;
      window.removeEventListener('scroll', onScroll, true);
      host.remove();
      cursor.remove();
      // The rest of a click (a double click's second half) still stops here.
      const end = () => {
        if (G.__zelvoPickTail === end) delete G.__zelvoPickTail;
        blocking = false;
        for (const t of POINTER) window.removeEventListener(t, onEvent, true);
      };
      G.__zelvoPickTail = end;
      setTimeout(end, 500);
    },
  };
  return G.__zelvoPick.poll();
}

// The built-in remote-desktop client page: loads the noVNC library file by
// file from "/vnc/lib/", fetches the VNC password with the API token, connects
// through the server's bridge (websockify refuses browsers' own connections)
// and adds what phone users need: special keys, a pop-up keyboard, the phone's
// own input method, rotation and a gesture help.
#include "desktop/http/vnc_routes.hpp"

namespace corvane::desktop {
namespace {

constexpr const char* kVncPage = R"PAGE(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no">
<title>Corvane Remote Desktop</title>
<style>
*{box-sizing:border-box;margin:0;padding:0}
html,body{width:100%;height:100%;overflow:hidden;background:#1a1a2e;color:#eee;
 font-family:-apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif;user-select:none;-webkit-user-select:none;touch-action:none}
#toolbar{height:40px;background:#16213e;border-bottom:1px solid #0f3460;display:flex;align-items:center;justify-content:space-between;padding:0 8px}
#toolbar .left{display:flex;align-items:baseline;gap:8px;white-space:nowrap;overflow:hidden}
#toolbar h1{font-size:15px;font-weight:600}
#status-text{font-size:12px;color:#aaa}
#toolbar .right{display:flex;gap:4px}
#toolbar button{background:#0f3460;color:#eee;border:1px solid #0f3460;border-radius:4px;padding:4px 8px;font-size:13px;cursor:pointer}
#toolbar button:disabled{opacity:.5}
#toolbar button.close{background:transparent;border-color:#e94560;color:#e94560}
#screen{width:100%;height:calc(100% - 40px - 44px);background:#1a1a2e;position:relative;overflow:hidden}
#overlay{position:fixed;top:50%;left:50%;transform:translate(-50%,-50%);width:90%;max-width:500px;text-align:center;z-index:20;
 background:rgba(22,33,62,.95);border:1px solid #0f3460;border-radius:8px;padding:24px}
#overlay.hidden{display:none}
.spinner{width:40px;height:40px;margin:0 auto 16px;border:4px solid #333;border-top-color:#ffd700;border-radius:50%;animation:spin 1s linear infinite}
@keyframes spin{to{transform:rotate(360deg)}}
#overlay-title{color:#e94560;font-size:18px;margin-bottom:8px}
#overlay-msg{font-size:14px;line-height:1.5;word-break:break-all}
#overlay-actions{margin-top:16px;display:none;gap:8px;justify-content:center}
#overlay-actions button{background:#0f3460;color:#eee;border:none;border-radius:4px;padding:8px 12px;font-size:14px}
#keybar{height:44px;background:#16213e;border-top:1px solid #0f3460;display:flex;align-items:center;gap:4px;padding:0 4px;overflow-x:auto;overflow-y:hidden;white-space:nowrap}
#keybar button{height:34px;min-width:38px;background:#0d2137;color:#eee;border:1px solid #0f3460;border-radius:4px;font-size:13px;padding:0 6px;flex:none}
#keybar button.wide{min-width:52px}
#keybar button.mod{background:#1a2a4e}
#keybar button.active{background:#1a5a9e}
#keybar button.mod.active{background:#2a6ade}
#keybar .sep{width:1px;height:24px;background:#0f3460;flex:none}
#popkbd{position:fixed;left:0;right:0;bottom:44px;background:#0d1a2e;padding:4px;display:none;z-index:15}
#popkbd .row{display:flex;justify-content:center;gap:3px;margin:3px 0}
#popkbd button{height:36px;min-width:28px;flex:1;max-width:48px;background:#152a44;color:#eee;border:none;border-radius:4px;font-size:15px}
#popkbd button.special{min-width:42px}
#popkbd button.space{min-width:120px;max-width:200px;flex:3}
#popkbd button.active{background:#1a5a9e}
#help{position:fixed;top:48px;right:8px;max-width:240px;background:#16213e;border:1px solid #0f3460;border-radius:6px;padding:10px 12px;font-size:13px;line-height:1.7;display:none;z-index:25}
#help .x{float:right;cursor:pointer;padding:0 4px}
#help h3{font-size:14px;margin-bottom:4px}
#ime{position:fixed;left:0;bottom:0;width:1px;height:1px;opacity:0;border:none;outline:none;font-size:16px;background:transparent;color:transparent;display:none;z-index:30}
</style>
</head>
<body>
<div id="toolbar">
 <div class="left"><h1>Corvane Remote Desktop</h1><span id="status-text">Connecting...</span></div>
 <div class="right">
  <button id="btn-help" title="Touch screen help">👆Help</button>
  <button id="btn-portrait" title="Portrait">📱P</button>
  <button id="btn-landscape" title="Landscape">💻L</button>
  <button id="btn-shot" title="📷Screenshot">📷</button>
  <button id="btn-full" title="Full screen">⛶</button>
  <button id="btn-close" class="close" title="Close">Close</button>
 </div>
</div>
<div id="screen"></div>
<div id="overlay">
 <div class="spinner" id="spinner"></div>
 <div id="overlay-title">Connecting to the remote desktop...</div>
 <div id="overlay-msg">Loading the VNC client...</div>
 <div id="overlay-actions">
  <button id="btn-reconnect">Reconnect</button>
 </div>
</div>
<div id="popkbd"></div>
<div id="keybar"></div>
<div id="help"><span class="x" id="help-close">✕</span><h3>Touch screen help</h3>
 <div>👆 Single tap = left click</div><div>👆 Single finger drag = mouse move</div><div>👆 Long press = right click</div>
 <div>✌️ Two-finger tap = right click</div><div>🖐 Three-finger tap = middle click</div><div>✌️ Two-finger drag = scroll</div>
 <div>🤏 Two-finger pinch = zoom</div><div>⌨️ Bottom bar = virtual keys</div><div>💡 Ctrl/Alt toggle on then press next key for combo</div>
</div>
<input id="ime" type="text" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false">
<script>
(function(){
'use strict';
var FILES = ['lib/vendor/pako/lib/utils/common.js','lib/vendor/pako/lib/zlib/adler32.js','lib/vendor/pako/lib/zlib/crc32.js',
'lib/vendor/pako/lib/zlib/messages.js','lib/vendor/pako/lib/zlib/inffast.js','lib/vendor/pako/lib/zlib/inftrees.js',
'lib/vendor/pako/lib/zlib/trees.js','lib/vendor/pako/lib/zlib/inflate.js','lib/vendor/pako/lib/zlib/deflate.js',
'lib/vendor/pako/lib/zlib/gzheader.js','lib/vendor/pako/lib/zlib/zstream.js','lib/util/logging.js','lib/util/events.js',
'lib/util/eventtarget.js','lib/util/strings.js','lib/util/browser.js','lib/util/int.js','lib/util/element.js','lib/util/cursor.js',
'lib/base64.js','lib/des.js','lib/util/md5.js','lib/websock.js','lib/display.js','lib/inflator.js','lib/deflator.js',
'lib/decoders/copyrect.js','lib/decoders/raw.js','lib/decoders/rre.js','lib/decoders/hextile.js','lib/decoders/tight.js',
'lib/decoders/tightpng.js','lib/decoders/zrle.js','lib/decoders/jpeg.js','lib/encodings.js','lib/input/keysymdef.js',
'lib/input/keysym.js','lib/input/xtscancodes.js','lib/input/vkeys.js','lib/input/fixedkeys.js','lib/input/domkeytable.js',
'lib/input/util.js','lib/input/keyboard.js','lib/input/gesturehandler.js','lib/ra2.js','lib/rfb.js'];
var $ = function(id){ return document.getElementById(id); };
var isHttps = location.protocol === 'https:';
var proxyUrl = (isHttps ? 'wss:' : 'ws:') + '//' + location.host + '/api/vnc/ws';
var RFB = null, rfb = null, connected = false, connTimer = null, attempt = 0;
var mods = {ctrl:false, alt:false}, shiftOn = false, composing = false;

function setStatus(t){ $('status-text').textContent = t; }
function showOverlay(title, msg, spinner, actions){
  $('overlay').classList.remove('hidden');
  $('overlay-title').textContent = title;
  $('overlay-msg').textContent = msg || '';
  $('spinner').style.display = spinner ? '' : 'none';
  $('overlay-actions').style.display = actions ? 'flex' : 'none';
}
function hideOverlay(){ $('overlay').classList.add('hidden'); }
function showDisconnected(title, msg){
  showOverlay(title || 'Connection interrupted', msg || '', true, false);
  setStatus('Disconnected');
}
function loadFailed(text){
  showOverlay('VNC client failed to load', 'noVNC client failed to load: ' + text +
    '\n\nPlease make sure the folder corvane/data/novnc/lib/ exists.\nOn the server, run: corvane-ai reinstall', false, true);
  $('overlay-msg').style.whiteSpace = 'pre-line';
}

// ---- CommonJS loader
var modules = {};
function resolveId(from, id){
  if (id.slice(-3) === '.js') id = id.slice(0, -3);
  if (id.charAt(0) !== '.') return id;
  var parts = from.split('/'); parts.pop();
  id.split('/').forEach(function(seg){
    if (seg === '.' || seg === '') return;
    if (seg === '..') parts.pop(); else parts.push(seg);
  });
  return parts.join('/');
}
function runModule(id, text){
  var module = {exports:{}};
  modules[id] = module.exports;
  var req = function(dep){ var r = resolveId(id, dep); return modules[r] || {}; };
  try { (new Function('exports', 'require', 'module', text))(module.exports, req, module); }
  catch (e) { console.error('[noVNC] Module error:', id, e); }
}
function loadLibrary(){
  var chain = Promise.resolve();
  FILES.forEach(function(f){
    chain = chain.then(function(){
      return fetch('/vnc/' + f).then(function(r){
        if (!r.ok) throw new Error('Failed to fetch ' + f + ': ' + r.status);
        return r.text();
      }).then(function(text){ runModule(f.slice(0, -3), text); });
    });
  });
  return chain.then(function(){
    var m = modules['lib/rfb'];
    var cls = m && (m['default'] || m);
    if (typeof cls !== 'function') throw new Error('');
    return cls;
  }).catch(function(e){
    console.error('[noVNC] load failed', e);
    throw new Error('noVNC local load failed: ' + ((e && e.message) || ''));
  });
}

// ---- connection
// The VNC password changes with every start of the desktop: it is fetched
// before each connection, with the API token the status route hands to this
// machine's callers and to signed-in browsers.
function fetchPassword(){
  return fetch('/api/status', {cache:'no-store'}).then(function(r){
    if (!r.ok) throw new Error('status ' + r.status);
    return r.json();
  }).then(function(j){
    if (!j || !j.api_token) throw new Error('no API token');
    return fetch('/api/vnc/password', {method:'POST', cache:'no-store', headers:{'X-API-Token': j.api_token}});
  }).then(function(r){
    if (r.status === 503) throw new Error('the remote desktop is not running');
    if (!r.ok) throw new Error('status ' + r.status);
    return r.json();
  }).then(function(j){
    if (!j || typeof j.password !== 'string') throw new Error('no password');
    return j.password;
  });
}
function retryLater(title, ms){
  showDisconnected(title, 'Reconnecting in ' + (ms / 1000) + ' seconds...');
  setTimeout(connect, ms);
}
function connect(){
  if (connTimer){ clearTimeout(connTimer); connTimer = null; }
  var mine = ++attempt;
  $('overlay-msg').textContent = 'Connecting through the proxy: ' + proxyUrl;
  connected = false;
  if (rfb){ try { rfb.disconnect(); } catch (e) {} rfb = null; }
  fetchPassword().then(function(password){
    if (mine === attempt) openSession(password);
  }, function(e){
    if (mine !== attempt) return;
    console.error('[noVNC] password', e);
    retryLater('Cannot get the remote desktop password: ' + ((e && e.message) || e), 5000);
  });
}
function openSession(password){
  var screen = $('screen');
  screen.innerHTML = '';
  try {
    rfb = new RFB(screen, proxyUrl, {credentials:{password:password}, shared:true, wsProtocols:['binary']});
  } catch (e) {
    rfb = null;
    showOverlay('Connection failed', 'Cannot connect to ' + proxyUrl + '. Error: ' + ((e && e.message) || e), false, true);
    return;
  }
  rfb.scaleViewport = true;
  rfb.resizeSession = false;
  rfb.background = '#1a1a2e';
  rfb.qualityLevel = 6;
  rfb.compressionLevel = 2;
  var me = rfb;
  rfb.addEventListener('connect', function(){
    if (me !== rfb) return;
    connected = true;
    if (connTimer){ clearTimeout(connTimer); connTimer = null; }
    hideOverlay();
    setStatus('Connected');
  });
  rfb.addEventListener('disconnect', function(ev){
    if (me !== rfb) return;
    connected = false;
    if (connTimer){ clearTimeout(connTimer); connTimer = null; }
    if (ev.detail && ev.detail.clean){
      showOverlay('Connection closed', 'The remote desktop service has stopped', false, true);
      setStatus('Disconnected');
      return;
    }
    retryLater('Connection interrupted', 3000);
  });
  rfb.addEventListener('credentialsrequired', function(){});
  rfb.addEventListener('desktopname', function(ev){
    if (ev.detail && ev.detail.name) document.title = ev.detail.name + ' - Corvane';
  });
  connTimer = setTimeout(function(){
    connTimer = null;
    if (connected || me !== rfb) return;
    rfb = null;
    try { me.disconnect(); } catch (e) {}
    retryLater('Connection timeout', 5000);
  }, 15000);
}

// ---- keys
function sendKey(sym){ if (!rfb) return; rfb.sendKey(sym, null, true); rfb.sendKey(sym, null, false); }
function setMod(name, on){
  mods[name] = on;
  if (rfb) rfb.sendKey(name === 'ctrl' ? 0xffe3 : 0xffe9, null, on);
  var b = $('key-' + name); if (b) b.classList.toggle('active', on);
}
function releaseMods(){ ['ctrl', 'alt'].forEach(function(m){ if (mods[m]) setMod(m, false); }); }
function sendWithMods(sym){ if (!rfb) return; sendKey(sym); releaseMods(); }
function setShift(on){
  shiftOn = on;
  if (rfb) rfb.sendKey(0xffe1, null, on);
  document.querySelectorAll('.shift').forEach(function(b){ b.classList.toggle('active', on); });
}
function sendChar(ch){
  if (!rfb) return;
  var code = ch.charCodeAt(0);
  if (shiftOn){
    if (ch >= 'a' && ch <= 'z') code = ch.toUpperCase().charCodeAt(0);
    sendKey(code);
    setShift(false);
  } else {
    sendKey(code);
  }
  releaseMods();
}
function combo(letter){
  if (!rfb) return;
  rfb.sendKey(0xffe3, null, true);
  sendKey(letter.charCodeAt(0));
  rfb.sendKey(0xffe3, null, false);
}
function rightClick(){
  if (!rfb) return;
  // Framebuffer coordinates of the middle of the remote screen.
  var x = Math.floor((rfb._fbWidth || 0) / 2), y = Math.floor((rfb._fbHeight || 0) / 2);
  var send = null;
  if (RFB.messages && RFB.messages.pointerEvent && rfb._sock)
    send = function(px, py, mask){ RFB.messages.pointerEvent(rfb._sock, px, py, mask); };
  else if (typeof rfb._sendMouse === 'function')
    send = function(px, py, mask){ rfb._sendMouse(px, py, mask); };
  if (!send) return;
  send(x, y, 4);
  setTimeout(function(){ if (rfb) send(x, y, 0); }, 50);
}
function button(parent, label, title, cls, fn){
  var b = document.createElement('button');
  b.textContent = label; if (title) b.title = title; if (cls) b.className = cls;
  b.addEventListener('click', function(e){ e.preventDefault(); fn(b); });
  parent.appendChild(b); return b;
}
function sep(parent){ var s = document.createElement('span'); s.className = 'sep'; parent.appendChild(s); }
function buildKeybar(){
  var k = $('keybar');
  button(k, 'Ctrl', 'Ctrl', 'mod', function(){ setMod('ctrl', !mods.ctrl); }).id = 'key-ctrl';
  button(k, 'Alt', 'Alt', 'mod', function(){ setMod('alt', !mods.alt); }).id = 'key-alt';
  sep(k);
  button(k, 'Tab', 'Tab', '', function(){ sendWithMods(0xff09); });
  button(k, 'Esc', 'ESC', '', function(){ sendWithMods(0xff1b); });
  sep(k);
  button(k, '▲', '↑', '', function(){ sendWithMods(0xff52); });
  button(k, '▼', '↓', '', function(){ sendWithMods(0xff54); });
  button(k, '◄', '←', '', function(){ sendWithMods(0xff51); });
  button(k, '►', '→', '', function(){ sendWithMods(0xff53); });
  sep(k);
  button(k, '⌫', 'Backspace', '', function(){ sendWithMods(0xff08); });
  button(k, '🔤Input', 'Mobile input method', 'wide active', openIme).id = 'key-ime';
  button(k, 'Del', 'Delete', '', function(){ sendWithMods(0xffff); });
  button(k, '↵', 'Enter', '', function(){ sendWithMods(0xff0d); });
  sep(k);
  button(k, 'CC', 'Ctrl+C Copy', '', function(){ combo('c'); });
  button(k, 'CV', 'Ctrl+V Paste', '', function(){ combo('v'); });
  sep(k);
  button(k, '⌨Keyboard', 'Virtual keyboard', 'wide', function(b){
    var p = $('popkbd'), show = p.style.display !== 'block';
    p.style.display = show ? 'block' : 'none'; b.classList.toggle('active', show);
  });
  button(k, 'Right click', 'Right click', 'wide', rightClick);
}
function buildPopKeyboard(){
  var rows = [['1','2','3','4','5','6','7','8','9','0','⌫'], ['q','w','e','r','t','y','u','i','o','p'],
              ['a','s','d','f','g','h','j','k','l','↵'], ['⇧','z','x','c','v','b','n','m','.','⇧'],
              ['/','@','Space',',','Del']];
  var p = $('popkbd');
  rows.forEach(function(row){
    var r = document.createElement('div'); r.className = 'row'; p.appendChild(r);
    row.forEach(function(key){
      if (key === '⌫') button(r, key, '', 'special', function(){ sendWithMods(0xff08); });
      else if (key === '↵') button(r, key, '', 'special', function(){ sendWithMods(0xff0d); });
      else if (key === '⇧') button(r, key, '', 'special shift', function(){ setShift(!shiftOn); });
      else if (key === 'Space') button(r, key, '', 'space', function(){ sendChar(' '); });
      else if (key === 'Del') button(r, key, '', 'special', function(){ sendWithMods(0xffff); });
      else button(r, key, '', '', function(){ sendChar(key); });
    });
  });
}

// ---- phone input method
function sendText(text){
  if (!rfb) return;
  for (var i = 0; i < text.length; i++){
    releaseMods();
    var c = text.charCodeAt(i);
    sendKey(c >= 0x20 && c <= 0x7e ? c : 0x01000000 + c);
  }
}
function openIme(){
  var f = $('ime');
  f.style.display = 'block';
  f.value = '';
  f.focus();
  $('key-ime').classList.add('active');
}
function setupIme(){
  var f = $('ime');
  f.addEventListener('compositionstart', function(){ composing = true; });
  f.addEventListener('compositionend', function(e){
    composing = false;
    sendText(e.data || f.value); f.value = '';
  });
  f.addEventListener('input', function(){
    if (composing) return;
    sendText(f.value); f.value = '';
  });
  f.addEventListener('keydown', function(e){
    if (e.key === 'Enter'){ e.preventDefault(); sendKey(0xff0d); f.value = ''; }
    else if (e.key === 'Backspace'){ e.preventDefault(); sendKey(0xff08); f.value = ''; }
  });
  f.addEventListener('blur', function(){
    setTimeout(function(){ if (document.activeElement !== f){ f.style.display = 'none'; } }, 300);
  });
  ['keybar', 'popkbd'].forEach(function(id){
    ['touchstart', 'touchmove'].forEach(function(t){
      $(id).addEventListener(t, function(e){ e.stopPropagation(); }, {passive:true});
    });
  });
}

// ---- toolbar
function toggleHelp(){ var h = $('help'); h.style.display = h.style.display === 'block' ? 'none' : 'block'; }
function screenshot(){
  fetch('/api/vnc/screenshot').then(function(r){
    if (!r.ok) throw new Error('Screenshot failed');
    return r.blob();
  }).then(function(blob){
    var a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'desktop_' + new Date().toISOString().replace(/[:.]/g, '-') + '.png';
    document.body.appendChild(a); a.click(); a.remove();
    setTimeout(function(){ URL.revokeObjectURL(a.href); }, 1000);
  }).catch(function(e){ alert('Screenshot failed: ' + e.message); });
}
function rotate(direction){
  var bp = $('btn-portrait'), bl = $('btn-landscape');
  bp.disabled = bl.disabled = true;
  fetch('/api/vnc/rotate', {method:'POST', headers:{'Content-Type':'application/json'},
                            body: JSON.stringify({direction: direction})})
  .then(function(r){ return r.json(); })
  .then(function(j){
    bp.disabled = bl.disabled = false;
    if (j.success){
      setStatus(j.rotation + ' ' + j.resolution);
      setTimeout(function(){ if (!connected) location.reload(); }, 3000);
    } else {
      alert('Rotation failed: ' + (j.error || 'Unknown error'));
    }
  }).catch(function(e){
    bp.disabled = bl.disabled = false;
    alert('Rotation request failed: ' + e.message);
  });
}
function closeViewer(){
  var leave = document.fullscreenElement && document.exitFullscreen ? document.exitFullscreen().catch(function(){}) : Promise.resolve();
  leave.then(function(){
    if (window.parent && window.parent !== window) window.parent.postMessage({type: 'closeVNC'}, '*');
    else window.close();
  });
}
function toggleFullscreen(){
  if (document.fullscreenElement) document.exitFullscreen();
  else if (document.documentElement.requestFullscreen) document.documentElement.requestFullscreen();
}

$('btn-help').onclick = toggleHelp;
$('help-close').onclick = toggleHelp;
$('btn-portrait').onclick = function(){ rotate('portrait'); };
$('btn-landscape').onclick = function(){ rotate('landscape'); };
$('btn-shot').onclick = screenshot;
$('btn-full').onclick = toggleFullscreen;
$('btn-close').onclick = closeViewer;
$('btn-reconnect').onclick = function(){ location.reload(); };
buildKeybar();
$('key-ime').classList.remove('active');
buildPopKeyboard();
setupIme();

loadLibrary().then(function(cls){
  RFB = cls;
  try {
    connect();
  } catch (e) { loadFailed((e && e.message) || String(e)); return; }
  var touch = 'ontouchstart' in window || navigator.maxTouchPoints > 0;
  var shown = false;
  try { shown = sessionStorage.getItem('vnc_touch_hint_shown') === '1'; } catch (e) {}
  if (touch && !shown){
    setTimeout(function(){
      $('help').style.display = 'block';
      try { sessionStorage.setItem('vnc_touch_hint_shown', '1'); } catch (e) {}
      setTimeout(function(){ $('help').style.display = 'none'; }, 6000);
    }, 2000);
  }
}).catch(function(e){ loadFailed((e && e.message) || ''); });
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

std::string get_builtin_novnc_page() { return kVncPage; }

}  // namespace corvane::desktop

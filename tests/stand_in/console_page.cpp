/*
 * Makes the page on which a person can try the desktop's functions by hand against the fake
 * service. It takes the fake service's ordinary page and puts a block of markup, styles and script
 * in place of one known paragraph. In the browser the script first looks at its own address: the
 * preview and embed addresses get a bare heading and sentence, and any other gets working buttons.
 * Windows, embeds and the terminal go through the bridge object window.__corvinexShell, while
 * notes, notifications and dictation use the ordinary web calls. Results and refusals are written
 * into the page beside the buttons.
 */
#include "console_page.hpp"

#include "support/fake_service.hpp"

namespace corvinex::stand_in {
namespace {

// The script runs as soon as it is parsed, so the sections it looks up by id must stay above it.
// Terminal output arrives as base64 frames through one streaming decoder, so a character split
// over two frames still comes out whole, and only the last 20000 characters are kept. A
// dictation's end clears the shared variable only if it still holds that same object: after a
// restart, the late end of the aborted session must not wipe out the new one. Scrolling and
// resizing resend the dashed box's bounds, since the embed is placed by window coordinates.
constexpr const char* kConsole = R"HTML(<p>A page of the stand-in service on this machine, signed in as
<b>Stand-in User</b> with one agent and one initiative. Each button below tries one thing the desktop does.</p>
<style>
section{margin:18px 0;max-width:900px}button{font:inherit;margin-right:8px;padding:4px 12px}
.out{display:block;margin-top:6px;white-space:pre-wrap;word-break:break-all}
pre.out{background:#10281c;padding:8px;max-height:260px;overflow:auto;font:13px monospace}
#embed-area{width:480px;height:150px;margin-top:8px;border:1px dashed #fff}
</style>
<section id="inbox"><button id="note" autofocus>Add an inbox note</button>
<span class="out" id="note-out">The note becomes a proposal card on the Local Agent page (Go &gt; Local Agent).</span>
</section>
<section id="windows"><button id="preview">Open a preview</button><button id="embed">Open an embed</button>
<button id="embed-close">Close the embed</button><span class="out" id="windows-out"></span>
<div id="embed-area"></div></section>
<section id="notify"><button id="notice">Send a notification</button><span class="out" id="notice-out"></span>
</section>
<section id="dictation"><button id="listen">Start dictation</button><button id="listen-stop">Stop</button>
<span class="out" id="listen-out"></span></section>
<section id="terminal"><button id="claude">Open a Claude terminal</button>
<input id="line" size="40" placeholder="a line to type into the terminal"><button id="send">Send</button>
<button id="claude-close">Close</button><pre class="out" id="claude-out"></pre></section>
<script>
(function(){
  var shell=window.__corvinexShell;
  var path=location.pathname;
  var main=document.querySelector('main');
  if(path==='/stand-in/preview'||path==='/stand-in/embed'){
    main.innerHTML='<h1 id="where"></h1><p></p>';
    main.lastChild.textContent=(path==='/stand-in/preview'?'A preview':'An embed')+' of the stand-in service.';
    return;
  }
  document.cookie='corvinex_session=signed-in; path=/; SameSite=Lax';
  function out(id,text){document.getElementById(id).textContent=text;}
  function failed(id){return function(e){out(id,'Refused: '+String(e&&e.message||e));};}
  function on(id,act){document.getElementById(id).addEventListener('click',act);}
  function noBridge(id){if(shell)return false;out(id,'This page is not in the desktop program.');return true;}
  var notes=0;
  on('note',function(){
    notes+=1;var title='Stand-in note '+notes;
    fetch('/beacon?note='+encodeURIComponent(title),{cache:'no-store'}).then(
      function(){out('note-out','"'+title+'" is in the inbox; the desktop lists it on its next inbox check.');},
      failed('note-out'));
  });
  on('preview',function(){
    if(noBridge('windows-out'))return;
    shell.invoke('desktop_open_preview',{url:location.origin+'/stand-in/preview',title:'Stand-in preview'})
      .then(function(label){out('windows-out','Opened the preview window '+label+'.');},failed('windows-out'));
  });
  function area(){var r=document.getElementById('embed-area').getBoundingClientRect();
    return {x:Math.round(r.left),y:Math.round(r.top),width:Math.round(r.width),height:Math.round(r.height)};}
  on('embed',function(){
    if(noBridge('windows-out'))return;
    var r=area();
    shell.invoke('desktop_embed_mount',{id:'stand-in',url:location.origin+'/stand-in/embed',
      x:r.x,y:r.y,width:r.width,height:r.height})
      .then(function(){out('windows-out','The embed shows in the dashed box.');},failed('windows-out'));
  });
  function follow(){
    if(!shell)return;var r=area();r.id='stand-in';r.visible=true;
    shell.invoke('desktop_embed_bounds',r).catch(function(){});
  }
  window.addEventListener('scroll',follow);window.addEventListener('resize',follow);
  on('embed-close',function(){
    if(noBridge('windows-out'))return;
    shell.invoke('desktop_embed_close',{id:'stand-in'}).then(function(){out('windows-out','Closed the embed.');},
      failed('windows-out'));
  });
  on('notice',function(){
    if(typeof Notification!=='function'){out('notice-out','No notifications here.');return;}
    Notification.requestPermission().then(function(answer){
      if(answer!=='granted'){out('notice-out','Notifications: '+answer);return;}
      var n=new Notification('Stand-in notice',{body:'A notification from the stand-in page.'});
      n.onclick=function(){out('notice-out','The notification was clicked.');};
      out('notice-out','Sent.');
    },failed('notice-out'));
  });
  var Recognition=window.SpeechRecognition||window.webkitSpeechRecognition,recognition=null;
  on('listen',function(){
    if(!Recognition){out('listen-out','Dictation is not available here.');return;}
    if(recognition)recognition.abort();
    var r=recognition=new Recognition(),heard='';
    r.lang='en-US';r.interimResults=true;r.continuous=true;
    r.onresult=function(ev){var live='';heard='';
      for(var i=0;i<ev.results.length;i++){var t=ev.results[i][0].transcript;
        if(ev.results[i].isFinal)heard+=t;else live+=t;}
      out('listen-out',heard+(live?' ['+live+']':''));};
    r.onerror=function(ev){out('listen-out','Dictation ended: '+ev.error);};
    r.onend=function(){if(recognition===r)recognition=null;
      var text=document.getElementById('listen-out').textContent;
      if(text==='Listening…')out('listen-out','Dictation ended; nothing was heard.');};
    out('listen-out','Listening…');r.start();
  });
  on('listen-stop',function(){if(recognition)recognition.stop();});
  var term=null,decoder=null,shown='';
  function show(text){shown=(shown+text).slice(-20000);var pre=document.getElementById('claude-out');
    pre.textContent=shown;pre.scrollTop=pre.scrollHeight;}
  on('claude',function(){
    if(noBridge('claude-out')||term)return;
    decoder=new TextDecoder('utf-8');shown='';show('Opening…\n');
    var output=new shell.Channel(function(frame){
      if(frame.t==='o'){var raw=atob(frame.d),bytes=new Uint8Array(raw.length);
        for(var i=0;i<raw.length;i++)bytes[i]=raw.charCodeAt(i);
        show(decoder.decode(bytes,{stream:true}));}
      else if(frame.t==='x'){show(decoder.decode()+'\n[the terminal ended: '+(frame.reason||'exit')+']\n');term=null;}
    });
    shell.invoke('terminal_open',{vendor:'claude',cols:100,rows:30,output:output}).then(
      function(opened){term=opened.id;},function(e){show('Refused: '+String(e&&e.message||e)+'\n');});
  });
  on('send',function(){
    if(!term)return;var line=document.getElementById('line');
    shell.invoke('terminal_write',{id:term,data:line.value+'\r'}).catch(function(){});line.value='';
  });
  on('claude-close',function(){if(term)shell.invoke('terminal_close',{id:term}).catch(function(){});});
})();
</script>)HTML";

}  // namespace

// Takes no path, because the same HTML serves the console, the preview and the embed; the script
// tells them apart in the browser. Each call builds the page anew and hands the caller its own
// string.
std::string console_page() {
  // This page must supply the <main> element around the paragraph, since the script empties it to
  // make the preview and embed pages.
  std::string page = testing::FakeService::suite_page();
  // Must match the fake service's paragraph byte for byte, so a change of wording there has to be
  // repeated here. The console's own first sentence differs: it has a comma after "machine" where
  // this has a full stop.
  const std::string line = "<p>A page of the stand-in service on this machine.</p>";
  const auto at = page.find(line);
  // Cuts out exactly the old paragraph and lets the longer block push the rest of the page back.
  // Found at offset 200, its 54 characters, 200 to 253, go, and what stood at 254 follows the
  // block. Without a match the page is returned as it was, with no buttons and no error, so
  // missing buttons point to the paragraph above. The block is read up to its terminating null, so
  // it must not contain one.
  if (at != std::string::npos) page.replace(at, line.size(), kConsole);
  return page;
}

}  // namespace corvinex::stand_in

#!/bin/sh
# A stand-in for a vendor CLI run headless with JSON lines on both sides: it answers "--version" like a
# supported Claude Code, prints an init line and a first text at once, then reads one user message per input
# line and answers with lines of the shapes the real CLI writes. The message's text picks the answer:
#   "tools"    a text, a tool call, its result, a refused call and the turn's result
#   "exit N"   closes its output and exits with status N
#   "linger"   closes its output and keeps running
#   "pid"      a text holding its process id
#   anything else: a text echoing the message, then a result
case "$1" in
--version)
  echo "2.1.400 (Claude Code)"
  exit 0
  ;;
esac

say() { printf '%s\n' "$1"; }

say '{"type":"system","subtype":"init","session_id":"stand-in","tools":[]}'
say '{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"ready"}]}}'

while IFS= read -r line; do
  content=${line#*\"content\":\"}
  content=${content%%\"*}
  case "$content" in
  tools)
    say '{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Looking"},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls -la"}}]}}'
    say '{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a.txt","is_error":false}]}}'
    say '{"type":"system","subtype":"permission_denied","tool_use_id":"toolu_2","message":"Denied on this device"}'
    say '{"type":"result","subtype":"success","is_error":false,"result":"done"}'
    ;;
  "exit "*)
    exec >&-
    exit "${content#exit }"
    ;;
  linger)
    exec >&-
    exec sleep 600
    ;;
  pid)
    say "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"pid $$\"}]}}"
    ;;
  *)
    say "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"echo $content\"}]}}"
    say '{"type":"result","subtype":"success","is_error":false,"result":"done"}'
    ;;
  esac
done

-- wrk script: a 1 KiB multipart/form-data post: two text fields and a
-- small file part, the shape of an upload form.
wrk.method = "POST"
local boundary = "----brondellbench7MA4YWxkTrZu0gW"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
local function part(name, value, filename)
  local disposition = 'Content-Disposition: form-data; name="' .. name .. '"'
  if filename then disposition = disposition .. '; filename="' .. filename .. '"\r\nContent-Type: text/plain' end
  return "--" .. boundary .. "\r\n" .. disposition .. "\r\n\r\n" .. value .. "\r\n"
end
local fixed = part("title", "Holiday pictures") .. part("file", "", "notes.txt") .. "--" .. boundary .. "--\r\n"
local text = string.rep("y", 1024 - #fixed)
wrk.body = part("title", "Holiday pictures") .. part("file", text, "notes.txt") .. "--" .. boundary .. "--\r\n"

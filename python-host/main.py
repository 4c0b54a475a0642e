#!/usr/bin/env python3
"""云雀阁AI sidecar: the document, data and presentation tools of the agent.

The host starts this script with the runtime's Python and talks to it over standard input
and output, one JSON text per line (UTF-8) in each direction:

  host → sidecar   {"id", "method": "list_tools"}
                   {"id", "method": "call", "tool", "args", "context"}
                   {"id", "method": "cancel", "target"}
                   {"type": "host_response", "req_id", "result"}
  sidecar → host   {"id", "progress"}      any number, then exactly one of
                   {"id", "result"}        or {"id", "error": {"code", "message", "data"?}}
                   {"type": "host_request", "kind", "req_id", "payload"}

Every request gets exactly one final reply, a cancelled one included. A tool whose Python
library is missing answers the error "MISSING_DEPENDENCY" with {"missing": {"pip": [...]}}, so
that the host side can install the package and call again. Before anything is fetched from
the network the sidecar asks the front end for a grant (host request "net_grant").

Only protocol lines reach standard output: whatever else is printed (by a library too) goes to
standard error. The script ends when its standard input closes.

Environment: KELVRO_SIDECAR=1 (set by the host; without it the script refuses to run),
KELVRO_PACKAGES_EXTRA and KELVRO_PACKAGES_BASE (folders put in front of the import path, in
this order), YQ_CONVERSATIONS_ROOT (the conversations folder: a call's working folder is
<root>/<conversation_id>).
"""
import contextlib
import ctypes
import datetime
import decimal
import html
import importlib
import json
import math
import os
import posixpath
import re
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
import zipfile
import xml.etree.ElementTree as ET

HOST_ANSWER_TIMEOUT = 60.0          # seconds to wait for the front end's answer to a host request
DOWNLOAD_LIMIT = 100 * 1024 * 1024  # bytes fetched at most for one input file
MAX_REDIRECTS = 5


def log(text):
    try:
        print(f"[python-host] {text}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass  # nobody reads the diagnostics any more


# ---------------------------------------------------------------- the wire

class Wire:
    """Protocol lines to the host. Takes file descriptor 1 for itself and points it (and
    sys.stdout) at standard error, so nothing else can end up among the protocol lines."""

    def __init__(self):
        self._out = os.fdopen(os.dup(1), "wb")
        os.dup2(2, 1)
        sys.stdout = sys.stderr
        self._lock = threading.Lock()

    def send(self, value):
        data = json.dumps(plain(value), ensure_ascii=False, separators=(",", ":"), allow_nan=False)
        limit = line_limit()
        if len(data) > limit // 4 and len(data.encode("utf-8")) > limit and "id" in value:
            # The host reads no longer line: the call is answered with the reason instead.
            size = len(data.encode("utf-8"))
            data = json.dumps({"id": value["id"], "error": {
                "code": "RESULT_TOO_LARGE",
                "message": f"结果过大:答复有 {size} 字节,超过上限 {limit} 字节,请缩小读取范围(例如更少的行或列)"}},
                ensure_ascii=False, separators=(",", ":"))
        with self._lock:
            try:
                self._out.write(data.encode("utf-8") + b"\n")
                self._out.flush()
            except OSError as e:  # the host no longer reads; it closes our input next
                log(f"cannot write to the host: {e}")


# The longest protocol line the host reads (the host may lower it for tests through
# KELVRO_SIDECAR_LINE_CAP; nothing raises it).
LINE_LIMIT = 64 * 1024 * 1024


def line_limit():
    text = os.environ.get("KELVRO_SIDECAR_LINE_CAP", "")
    return min(LINE_LIMIT, int(text)) if text.isdigit() and int(text) > 0 else LINE_LIMIT


def plain(value):
    """The value with everything JSON has no word for made plain: NaN and infinities become
    null, numpy and pandas scalars their Python values, dates ISO texts."""
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, bool) or value is None or isinstance(value, (str, int)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, decimal.Decimal):
        return plain(float(value))
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if hasattr(value, "isoformat"):  # pandas Timestamp
        try:
            return value.isoformat()
        except ValueError:  # NaT
            return None
    if hasattr(value, "item"):  # numpy scalar
        try:
            return plain(value.item())
        except (ValueError, TypeError):
            pass
    return str(value)


WIRE = None
STATE = threading.Lock()
RUNNING = {}       # request id -> Call
SEEN = set()       # request ids that arrived
EARLY_CANCELS = set()
HOST_WAITERS = {}  # req_id -> [threading.Event, result]


# ---------------------------------------------------------------- calls

class ToolError(Exception):
    def __init__(self, code, message, data=None):
        super().__init__(message)
        self.code, self.message, self.data = code, message, data


class Cancelled(BaseException):
    """The call was cancelled. Not an Exception, so that a library's or a tool's own
    `except Exception` cannot swallow it when it is raised in the middle of their work."""


def _raise_in_thread(thread_id, exception):
    """Makes the thread raise `exception` at its next Python instruction (None withdraws one
    not yet raised). A thread inside one long C call raises it once that call returns."""
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread_id),
                                               ctypes.py_object(exception) if exception else None)


class Call:
    """One request while it runs: progress, cancellation, host requests, folders."""

    def __init__(self, rid, context):
        self.id = rid
        self.context = context if isinstance(context, dict) else {}
        self.cancelled = threading.Event()
        self.temp_dirs = []
        # While the tool's own work runs, a cancel interrupts the thread doing it; outside that
        # stretch (answering, cleaning up) the thread is never interrupted.
        self._interrupt_lock = threading.Lock()
        self._worker = None        # the id of the thread while it may be interrupted
        self._interrupted = False  # an interruption was sent to it

    def cancel(self):
        """Marks the call cancelled and stops the tool's work where it is."""
        self.cancelled.set()
        with self._interrupt_lock:
            if self._worker is not None and not self._interrupted:
                self._interrupted = True
                _raise_in_thread(self._worker, Cancelled)

    @contextlib.contextmanager
    def interruptible(self):
        """The stretch of the calling thread in which a cancel interrupts it."""
        with self._interrupt_lock:
            self._worker = threading.get_ident()
        try:
            self.check()
            yield
        finally:
            with self._interrupt_lock:
                self._worker = None
                if self._interrupted:  # withdraw it in case it has not been raised yet
                    _raise_in_thread(threading.get_ident(), None)

    def progress(self, value):
        self.check()
        WIRE.send({"id": self.id, "progress": value})

    def check(self):
        if self.cancelled.is_set():
            raise Cancelled()

    def ask_host(self, kind, payload):
        """Sends a host request and waits for the front end's answer."""
        req_id = f"{self.id}-{uuid.uuid4().hex[:12]}"
        waiter = [threading.Event(), None]
        with STATE:
            HOST_WAITERS[req_id] = waiter
        try:
            WIRE.send({"type": "host_request", "kind": kind, "req_id": req_id, "payload": payload})
            deadline = time.monotonic() + HOST_ANSWER_TIMEOUT
            while not waiter[0].wait(0.05):
                self.check()
                if time.monotonic() > deadline:
                    raise ToolError("HOST_TIMEOUT", f"等待主程序应答超时({kind})")
            return waiter[1]
        finally:
            with STATE:
                HOST_WAITERS.pop(req_id, None)

    def workdir(self):
        root = os.environ.get("YQ_CONVERSATIONS_ROOT")
        conv = self.context.get("conversation_id")
        if not root or not isinstance(conv, str) or not conv or conv in (".", "..") or "/" in conv or "\\" in conv:
            return None
        return os.path.join(root, conv)

    def input_file(self, path):
        """The local file for a path argument: a URL is fetched (after a grant), a relative path
        is taken in the working folder."""
        if not isinstance(path, str) or not path.strip():
            raise ToolError("INVALID_ARGS", "path 不能为空")
        if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", path):
            return self.fetch(path)
        full = self.local_path(path)
        if not os.path.isfile(full):
            raise ToolError("FILE_NOT_FOUND", f"文件不存在: {full}")
        return full

    def local_path(self, path):
        path = os.path.expanduser(path)
        if not os.path.isabs(path):
            path = os.path.join(self.workdir() or os.getcwd(), path)
        return os.path.normpath(path)

    def output_file(self, output_path, default_name, beside):
        if output_path:
            full = self.local_path(output_path)
        else:
            folder = self.workdir()
            if folder is None:  # beside the input, unless that is a download about to be removed
                folder = os.path.dirname(beside)
                if any(os.path.commonpath([folder, t]) == t for t in self.temp_dirs):
                    folder = os.getcwd()
            full = os.path.join(folder, default_name)
        if os.path.exists(beside) and os.path.exists(full) and os.path.samefile(full, beside):
            raise ToolError("INVALID_ARGS", "输出文件不能覆盖输入文件")
        os.makedirs(os.path.dirname(full) or ".", exist_ok=True)
        return full

    def output_record(self, full, mime_type):
        workdir = self.workdir()
        shown = full
        if workdir and os.path.commonpath([os.path.abspath(workdir), os.path.abspath(full)]) == os.path.abspath(workdir):
            shown = os.path.relpath(full, workdir)
        return {"file_name": os.path.basename(full), "path": shown, "mime_type": mime_type,
                "size_bytes": os.path.getsize(full)}

    def fetch(self, url):
        """Downloads url after the front end granted it; every redirect needs its own grant."""
        for _ in range(MAX_REDIRECTS + 1):
            scheme = urllib.parse.urlsplit(url).scheme.lower()
            if scheme not in ("http", "https"):
                raise ToolError("NET_DENIED", f"仅支持 http/https: {url}", {"url": url})
            decision = self.ask_host("net_grant", {"url": url})
            if not isinstance(decision, dict) or decision.get("granted") is not True:
                reason = decision.get("reason", "") if isinstance(decision, dict) else ""
                raise ToolError("NET_DENIED", f"网络访问未获准许: {reason}", {"url": url})
            try:
                response = _OPENER.open(url, timeout=30)
            except urllib.error.HTTPError as e:
                location = e.headers.get("Location") if 300 <= e.code < 400 else None
                if not location:
                    raise ToolError("DOWNLOAD_FAILED", f"下载失败: HTTP {e.code}", {"url": url})
                url = urllib.parse.urljoin(url, location)
                continue
            except (urllib.error.URLError, OSError) as e:
                raise ToolError("DOWNLOAD_FAILED", f"下载失败: {e}", {"url": url})
            with response:
                folder = tempfile.mkdtemp(prefix="kelvro-sidecar-")
                self.temp_dirs.append(folder)
                name = posixpath.basename(urllib.parse.urlsplit(url).path) or "download"
                name = re.sub(r"[^\w.\-]", "_", name)[-100:] or "download"
                full = os.path.join(folder, name)
                size = 0
                with open(full, "wb") as f:
                    while True:
                        self.check()
                        chunk = response.read(65536)
                        if not chunk:
                            break
                        size += len(chunk)
                        if size > DOWNLOAD_LIMIT:
                            raise ToolError("DOWNLOAD_TOO_LARGE", f"文件超过 {DOWNLOAD_LIMIT // (1024 * 1024)} MiB", {"url": url})
                        f.write(chunk)
                return full
        raise ToolError("DOWNLOAD_FAILED", "重定向次数过多", {"url": url})

    def cleanup(self):
        import shutil
        for folder in self.temp_dirs:
            shutil.rmtree(folder, ignore_errors=True)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None  # handled by Call.fetch, which asks for a grant first


_OPENER = urllib.request.build_opener(_NoRedirect)


def need(module, pip_name):
    """Imports a library; a missing one becomes MISSING_DEPENDENCY naming its pip package."""
    importlib.invalidate_caches()  # it may have been installed since the last attempt
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ToolError("MISSING_DEPENDENCY", f"缺少 Python 包: {pip_name}", {"missing": {"pip": [pip_name]}})


# ---------------------------------------------------------------- tools

TOOLS = {}


def tool(name, description, properties, required=("path",)):
    schema = {"type": "object", "properties": properties, "required": list(required), "additionalProperties": False}

    def register(fn):
        TOOLS[name] = {"name": name, "description": description, "schema": schema, "run": fn}
        return fn
    return register


PATH = {"type": "string", "description": "文件的绝对路径(或 http/https 地址)"}
OUTPUT_PATH = {"type": "string", "description": "输出文件路径;省略时写入会话工作目录"}
SHEET = {"type": "string", "description": "Excel 工作表名;省略时取第一张"}
_JSON_TYPES = {"string": str, "integer": int, "number": (int, float), "boolean": bool, "array": list, "object": dict}


def check_args(args, schema):
    if not isinstance(args, dict):
        raise ToolError("INVALID_ARGS", "args 必须是对象")
    for key in schema["required"]:
        if args.get(key) is None:
            raise ToolError("INVALID_ARGS", f"缺少参数: {key}")
    for key, value in args.items():
        prop = schema["properties"].get(key)
        if prop is None or value is None:
            continue
        types = prop.get("type")
        types = types if isinstance(types, list) else [types]
        ok = any(isinstance(value, _JSON_TYPES[t]) and not (t in ("integer", "number") and isinstance(value, bool))
                 for t in types if t in _JSON_TYPES)
        if not ok:
            raise ToolError("INVALID_ARGS", f"参数 {key} 应为 {'/'.join(types)}")
        if "enum" in prop and value not in prop["enum"]:
            raise ToolError("INVALID_ARGS", f"参数 {key} 只能是 {', '.join(map(str, prop['enum']))}")



# ---- Office files (ZIP packages of XML parts)

# What an office file may unpack to before it is parsed: the XML parts (parsed into trees,
# many times their size in memory) and everything together. A file above either bound is
# refused before any parser sees it. The document readers, whose whole text becomes one
# answer (and a library item), accept a quarter of it: their trees take about 20 times the
# XML in memory, and the answer travels through the host whole. The host may lower the
# bounds for tests (KELVRO_OFFICE_UNPACK_LIMIT); nothing raises them.
OFFICE_XML_LIMIT = 64 * 1024 * 1024
READER_XML_LIMIT = 16 * 1024 * 1024
OFFICE_TOTAL_FACTOR = 8
# Entries of a package at most (a package of many empty entries costs its reader per entry).
OFFICE_ENTRY_LIMIT = 10_000


def office_xml_limit(bound=OFFICE_XML_LIMIT):
    text = os.environ.get("KELVRO_OFFICE_UNPACK_LIMIT", "")
    return min(bound, int(text)) if text.isdigit() else bound


def check_office_package(path, bound=OFFICE_XML_LIMIT):
    """Refuses a package whose declared sizes exceed the bounds (the ZIP reader never
    yields more than an entry declares). A file that is no ZIP is left to its reader."""
    try:
        z = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError):
        return
    limit = office_xml_limit(bound)
    with z:
        count = len(z.infolist())
        if count > OFFICE_ENTRY_LIMIT:
            raise ToolError("FILE_TOO_LARGE", f"文件包含的条目过多:共 {count} 个,超过上限 {OFFICE_ENTRY_LIMIT} 个,已拒绝读取")
        xml = total = 0
        for info in z.infolist():
            total += info.file_size
            if info.filename.lower().endswith((".xml", ".rels", ".vml")):
                xml += info.file_size
    if xml > limit:
        raise ToolError("FILE_TOO_LARGE", f"文件解压后过大:XML 部分共 {xml} 字节,超过上限 {limit} 字节,已拒绝读取")
    if total > limit * OFFICE_TOTAL_FACTOR:
        raise ToolError("FILE_TOO_LARGE",
                        f"文件解压后过大:共 {total} 字节,超过上限 {limit * OFFICE_TOTAL_FACTOR} 字节,已拒绝读取")


# ---- PDF

@tool("pdf_get_metadata", "读取 PDF 的元数据:页数、标题、作者、创建时间、页面尺寸、是否加密。", {"path": PATH})
def pdf_get_metadata(call, args):
    pypdf = need("pypdf", "pypdf")
    reader = _open_pdf(pypdf, call.input_file(args["path"]))
    info = reader.metadata or {}
    meta = {}
    for key, name in (("/Title", "title"), ("/Author", "author"), ("/Subject", "subject"), ("/Creator", "creator"),
                      ("/Producer", "producer"), ("/CreationDate", "creation_date"), ("/ModDate", "modification_date")):
        value = info.get(key)
        meta[name] = str(value) if value is not None else None
    size = None
    if reader.pages:
        box = reader.pages[0].mediabox
        size = {"width": float(box.width), "height": float(box.height)}
    return {"success": True, "page_count": len(reader.pages), "encrypted": bool(reader.is_encrypted),
            "metadata": meta, "page_size": size}


@tool("pdf_extract_text", "提取 PDF 的纯文本,可限定页码范围。",
      {"path": PATH,
       "start_page": {"type": "integer", "minimum": 1, "description": "起始页(从 1 开始)"},
       "end_page": {"type": "integer", "minimum": 1, "description": "结束页(含)"},
       "max_chars": {"type": "integer", "minimum": 1, "description": "最多返回的字符数"}})
def pdf_extract_text(call, args):
    pypdf = need("pypdf", "pypdf")
    reader = _open_pdf(pypdf, call.input_file(args["path"]))
    count = len(reader.pages)
    first = max(1, args.get("start_page") or 1)
    last = min(count, args.get("end_page") or count)
    limit = args.get("max_chars") or 500000
    texts, pages, total = [], [], 0
    for number in range(first, last + 1):
        call.progress({"phase": "page", "page": number, "page_count": count})
        text = reader.pages[number - 1].extract_text() or ""
        pages.append({"page": number, "chars": len(text)})
        texts.append(text)
        total += len(text)
        if total >= limit:
            break
    text = "\n\n".join(texts)
    return {"success": True, "text": text[:limit], "page_count": count, "pages": pages, "truncated": len(text) > limit}


def _open_pdf(pypdf, path):
    try:
        reader = pypdf.PdfReader(path)
        if reader.is_encrypted:
            reader.decrypt("")
        return reader
    except Exception as e:  # the library's own error classes differ between versions
        raise ToolError("BAD_FILE", f"无法读取 PDF: {e}")


# ---- Word

@tool("docx_get_outline", "读取 Word(.docx)文档的标题、段落(含样式与标题级别)和表格预览。",
      {"path": PATH,
       "max_paragraph_chars": {"type": "integer", "minimum": 1, "description": "每段最多保留的字符数"}})
def docx_get_outline(call, args):
    docx = need("docx", "python-docx")
    path = call.input_file(args["path"])
    limit = args.get("max_paragraph_chars") or 2000
    check_office_package(path, READER_XML_LIMIT)
    call.progress({"phase": "exec_start"})
    try:
        document = docx.Document(path)
    except Exception as e:
        raise ToolError("BAD_FILE", f"无法读取 Word 文档: {e}")
    props = document.core_properties
    meta = {"title": props.title or "", "author": props.author or "",
            "created": props.created, "modified": props.modified}
    paragraphs = []
    # Looking a paragraph's style up takes the library milliseconds (it searches the styles
    # part each time): each style is looked up once.
    styles = {}
    for p in document.paragraphs:
        text = p.text.strip()
        if not text:
            continue
        style_id = p._p.style  # the paragraph's own style id (None: the default style)
        if style_id not in styles:
            styles[style_id] = p.style.name if p.style is not None else ""
        style = styles[style_id]
        item = {"text": text[:limit], "style": style}
        level = re.match(r"^(?:Heading|标题)\s*(\d+)$", style)
        if level:
            item["level"] = int(level.group(1))
        elif style == "Title":
            item["level"] = 0
        if len(text) > limit:
            item["truncated"] = True
        paragraphs.append(item)
    call.check()
    tables = []
    for t in document.tables:
        cells = [cell.text.strip() for row in t.rows for cell in row.cells]
        tables.append({"rows": len(t.rows), "cols": len(t.columns), "preview_cells": cells[:20]})
    return {"success": True, "meta": meta, "paragraphs": paragraphs, "tables": tables}


# ---- PowerPoint (standard library only: a .pptx is a ZIP of XML parts)

NS = {"a": "http://schemas.openxmlformats.org/drawingml/2006/main",
      "p": "http://schemas.openxmlformats.org/presentationml/2006/main",
      "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
      "rel": "http://schemas.openxmlformats.org/package/2006/relationships"}
_REL_ID = "{%s}id" % NS["r"]


def _open_pptx(path, bound=OFFICE_XML_LIMIT):
    check_office_package(path, bound)
    try:
        return zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError) as e:
        raise ToolError("BAD_FILE", f"无法读取 PowerPoint 文件: {e}")


def _rels(z, part):
    """Relationship id -> (type, target part) of one part."""
    folder, name = posixpath.split(part)
    rels_part = posixpath.join(folder, "_rels", name + ".rels")
    if rels_part not in z.namelist():
        return {}
    out = {}
    for rel in ET.fromstring(z.read(rels_part)).findall("rel:Relationship", NS):
        target = rel.get("Target", "")
        if rel.get("TargetMode") != "External":
            target = posixpath.normpath(posixpath.join(folder, target))
        out[rel.get("Id")] = (rel.get("Type", ""), target)
    return out


def _slide_parts(z):
    presentation = "ppt/presentation.xml"
    rels = _rels(z, presentation)
    root = ET.fromstring(z.read(presentation))
    parts = []
    for sld in root.findall("p:sldIdLst/p:sldId", NS):
        rel = rels.get(sld.get(_REL_ID))
        if rel and rel[1] in z.namelist():
            parts.append(rel[1])
    return parts


def _paragraphs(element):
    out = []
    for para in element.iter("{%s}p" % NS["a"]):
        text = "".join(t.text or "" for t in para.iter("{%s}t" % NS["a"])).strip()
        if text:
            out.append(text)
    return out


def _placeholder(shape):
    ph = shape.find("p:nvSpPr/p:nvPr/p:ph", NS)
    return None if ph is None else ph.get("type", "body")


@tool("pptx_get_outline", "读取 PowerPoint(.pptx)每页的标题、正文文字和备注。", {"path": PATH})
def pptx_get_outline(call, args):
    path = call.input_file(args["path"])
    with _open_pptx(path, READER_XML_LIMIT) as z:
        try:
            parts = _slide_parts(z)
        except (KeyError, ET.ParseError) as e:
            raise ToolError("BAD_FILE", f"不是有效的 pptx: {e}")
        slides = []
        for index, part in enumerate(parts, 1):
            call.check()
            root = ET.fromstring(z.read(part))
            title, texts = "", []
            for shape in root.iter("{%s}sp" % NS["p"]):
                paras = _paragraphs(shape)
                if _placeholder(shape) in ("title", "ctrTitle") and not title:
                    title = " ".join(paras)
                else:
                    texts.extend(paras)
            for frame in root.iter("{%s}graphicFrame" % NS["p"]):
                texts.extend(_paragraphs(frame))
            notes = ""
            for rel_type, target in _rels(z, part).values():
                if rel_type.endswith("/notesSlide") and target in z.namelist():
                    note_root = ET.fromstring(z.read(target))
                    notes = "\n".join(p for shape in note_root.iter("{%s}sp" % NS["p"])
                                      if _placeholder(shape) == "body" for p in _paragraphs(shape))
            slides.append({"index": index, "title": title, "texts": texts, "notes": notes})
    return {"success": True, "slide_count": len(slides), "slides": slides}


def _rewrite_zip(source, target, replace):
    """Copies a ZIP, passing each entry's bytes through replace(name, data)."""
    tmp = target + ".tmp"
    with zipfile.ZipFile(source) as zin, zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            zout.writestr(item, replace(item.filename, zin.read(item.filename)))
    os.replace(tmp, target)


_RUN_TEXT = re.compile(rb"(<a:t(?:\s[^>]*)?>)(.*?)(</a:t>)", re.S)


@tool("pptx_modify", "修改已有的 PowerPoint:按「查找/替换」改写文字(在同一文字段内匹配),可限定页码。结果另存为新文件。",
      {"path": PATH,
       "replacements": {"type": "array", "minItems": 1, "description": "替换列表",
                        "items": {"type": "object", "properties": {"find": {"type": "string"}, "replace": {"type": "string"}},
                                  "required": ["find", "replace"]}},
       "slides": {"type": "array", "items": {"type": "integer", "minimum": 1}, "description": "只改这些页(从 1 开始)"},
       "output_path": OUTPUT_PATH},
      required=("path", "replacements"))
def pptx_modify(call, args):
    path = call.input_file(args["path"])
    pairs = []
    for r in args["replacements"]:
        if not isinstance(r, dict) or not isinstance(r.get("find"), str) or not isinstance(r.get("replace"), str) or not r["find"]:
            raise ToolError("INVALID_ARGS", "replacements 的每项须为 {find, replace} 文本,find 不能为空")
        pairs.append((r["find"], r["replace"]))
    call.progress({"phase": "exec_start"})
    with _open_pptx(path) as z:
        parts = _slide_parts(z)
    wanted = set(args.get("slides") or range(1, len(parts) + 1))
    chosen = {part for index, part in enumerate(parts, 1) if index in wanted}
    count = 0

    def edit_run(match):
        nonlocal count
        text = html.unescape(match.group(2).decode("utf-8"))
        for find, repl in pairs:
            count += text.count(find)
            text = text.replace(find, repl)
        return match.group(1) + html.escape(text, quote=False).encode("utf-8") + match.group(3)

    def replace(name, data):
        return _RUN_TEXT.sub(edit_run, data) if name in chosen else data

    stem = os.path.splitext(os.path.basename(path))[0]
    out = call.output_file(args.get("output_path"), f"{stem}_modified.pptx", path)
    _rewrite_zip(path, out, replace)
    mime = "application/vnd.openxmlformats-officedocument.presentationml.presentation"
    call.progress({"phase": "exec_done", "outputs_count": 1})
    return {"success": True, "replaced_count": count, "outputs": [call.output_record(out, mime)]}


@tool("pptx_apply_template", "把模板 .pptx 的主题(配色与字体)套用到已有的 PowerPoint,结果另存为新文件。",
      {"path": PATH, "template_path": {"type": "string", "description": "模板 .pptx 的绝对路径"},
       "output_path": OUTPUT_PATH},
      required=("path", "template_path"))
def pptx_apply_template(call, args):
    path = call.input_file(args["path"])
    template = call.input_file(args["template_path"])
    call.progress({"phase": "exec_start"})
    with _open_pptx(template) as z:
        theme_part = _master_themes(z)
        if not theme_part:
            raise ToolError("BAD_FILE", "模板中没有主题")
        theme = z.read(theme_part[0])
    with _open_pptx(path) as z:
        targets = set(_master_themes(z))
    if not targets:
        raise ToolError("BAD_FILE", "文档中没有可替换的主题")
    name = ET.fromstring(theme).get("name", "")
    stem = os.path.splitext(os.path.basename(path))[0]
    out = call.output_file(args.get("output_path"), f"{stem}_themed.pptx", path)
    _rewrite_zip(path, out, lambda part, data: theme if part in targets else data)
    mime = "application/vnd.openxmlformats-officedocument.presentationml.presentation"
    call.progress({"phase": "exec_done", "outputs_count": 1})
    return {"success": True, "theme": name, "themes_replaced": len(targets), "outputs": [call.output_record(out, mime)]}


def _master_themes(z):
    """The theme parts that the slide masters use, in master order."""
    presentation = "ppt/presentation.xml"
    rels = _rels(z, presentation)
    root = ET.fromstring(z.read(presentation))
    themes = []
    for master in root.findall("p:sldMasterIdLst/p:sldMasterId", NS):
        rel = rels.get(master.get(_REL_ID))
        if not rel:
            continue
        for rel_type, target in _rels(z, rel[1]).values():
            if rel_type.endswith("/theme") and target in z.namelist() and target not in themes:
                themes.append(target)
    return themes


# ---- tables of data

@tool("data_describe", "概览表格数据(CSV/TSV/Excel/JSON):行数、各列类型与缺失数、统计摘要和前几行。",
      {"path": PATH, "sheet": SHEET, "head_rows": {"type": "integer", "minimum": 0, "description": "返回前几行(默认 5)"}})
def data_describe(call, args):
    pd = need("pandas", "pandas")
    frame, sheets = _read_table(call, pd, args)
    call.check()
    columns = [{"name": str(c), "dtype": str(frame[c].dtype), "non_null": int(frame[c].notna().sum()),
                "unique": int(frame[c].nunique())} for c in frame.columns]
    describe = {}
    if len(frame.columns):
        summary = frame.describe(include="all")
        describe = {str(col): {str(k): v for k, v in summary[col].items() if not _missing(v)} for col in summary.columns}
    head = frame.head(args.get("head_rows", 5)).to_dict(orient="records")
    result = {"success": True, "rows": int(len(frame)), "columns": columns, "describe": describe, "head": head}
    if sheets:
        result["sheets"] = sheets
    return result


FILTER_OPS = ["==", "!=", "<", "<=", ">", ">=", "contains", "startswith", "in", "not_in", "isnull", "notnull"]
AGGREGATIONS = ["sum", "mean", "median", "min", "max", "count", "nunique"]


@tool("data_query", "按条件筛选、分组汇总、排序表格数据(CSV/TSV/Excel/JSON),返回结果行。",
      {"path": PATH, "sheet": SHEET,
       "columns": {"type": "array", "items": {"type": "string"}, "description": "只返回这些列"},
       "filters": {"type": "array", "description": "筛选条件,全部满足",
                   "items": {"type": "object", "properties": {"column": {"type": "string"},
                                                              "op": {"type": "string", "enum": FILTER_OPS},
                                                              "value": {}},
                             "required": ["column", "op"]}},
       "group_by": {"type": "array", "items": {"type": "string"}, "description": "分组列"},
       "aggregations": {"type": "object", "description": "列名 -> 汇总函数",
                        "additionalProperties": {"type": "string", "enum": AGGREGATIONS}},
       "sort_by": {"type": "string", "description": "排序列"},
       "descending": {"type": "boolean"},
       "limit": {"type": "integer", "minimum": 1, "description": "最多返回的行数(默认 50)"}})
def data_query(call, args):
    pd = need("pandas", "pandas")
    frame, _ = _read_table(call, pd, args)

    def column(name):
        if name not in frame.columns:
            raise ToolError("INVALID_ARGS", f"列不存在: {name}")
        return frame[name]

    mask = pd.Series(True, index=frame.index)
    for f in args.get("filters") or []:
        if not isinstance(f, dict) or f.get("op") not in FILTER_OPS:
            raise ToolError("INVALID_ARGS", f"筛选条件无效: {json.dumps(f, ensure_ascii=False)}")
        col, op, value = column(f.get("column")), f["op"], f.get("value")
        if op in ("contains", "startswith"):
            text = col.astype(str)
            mask &= text.str.contains(str(value), regex=False) if op == "contains" else text.str.startswith(str(value))
        elif op in ("in", "not_in"):
            if not isinstance(value, list):
                raise ToolError("INVALID_ARGS", f"{op} 的 value 须为数组")
            mask &= col.isin(value) if op == "in" else ~col.isin(value)
        elif op == "isnull":
            mask &= col.isna()
        elif op == "notnull":
            mask &= col.notna()
        else:
            try:
                mask &= {"==": col.__eq__, "!=": col.__ne__, "<": col.__lt__, "<=": col.__le__,
                         ">": col.__gt__, ">=": col.__ge__}[op](value)
            except TypeError:
                raise ToolError("INVALID_ARGS", f"列 {f.get('column')} 无法与 {value!r} 比较")
    result = frame[mask]
    call.check()
    if args.get("group_by"):
        keys = [column(k).name for k in args["group_by"]]
        aggs = args.get("aggregations") or {}
        for name, fn in aggs.items():
            column(name)
            if fn not in AGGREGATIONS:
                raise ToolError("INVALID_ARGS", f"不支持的汇总函数: {fn}")
        grouped = result.groupby(keys, dropna=False)
        result = (grouped.agg(aggs) if aggs else grouped.size().to_frame("count")).reset_index()
    if args.get("columns"):
        for name in args["columns"]:
            if name not in result.columns:
                raise ToolError("INVALID_ARGS", f"列不存在: {name}")
        result = result[args["columns"]]
    if args.get("sort_by"):
        if args["sort_by"] not in result.columns:
            raise ToolError("INVALID_ARGS", f"列不存在: {args['sort_by']}")
        result = result.sort_values(args["sort_by"], ascending=not args.get("descending", False))
    limit = args.get("limit") or 50
    rows = result.head(limit).to_dict(orient="records")
    return {"success": True, "rows_matched": int(len(result)), "columns": [str(c) for c in result.columns],
            "rows": rows, "truncated": len(result) > limit}


@tool("data_plot", "用表格数据画图(折线、柱状、散点、直方、饼图),保存为 PNG。",
      {"path": PATH, "sheet": SHEET,
       "kind": {"type": "string", "enum": ["line", "bar", "scatter", "hist", "pie"], "description": "图的种类"},
       "x": {"type": "string", "description": "横轴列"},
       "y": {"type": ["string", "array"], "items": {"type": "string"}, "description": "纵轴列(可多列)"},
       "title": {"type": "string"},
       "output_path": OUTPUT_PATH},
      required=("path", "kind"))
def data_plot(call, args):
    pd = need("pandas", "pandas")
    matplotlib = need("matplotlib", "matplotlib")
    matplotlib.use("Agg")
    plt = importlib.import_module("matplotlib.pyplot")
    plt.rcParams["font.sans-serif"] = ["Noto Sans CJK SC", "WenQuanYi Zen Hei", "Source Han Sans SC", "SimHei",
                                       "Microsoft YaHei", "DejaVu Sans"]
    plt.rcParams["axes.unicode_minus"] = False
    source = call.input_file(args["path"])
    frame, _ = _read_table(call, pd, dict(args, path=source))
    kind, x = args["kind"], args.get("x")
    y = args.get("y")
    y = [y] if isinstance(y, str) else y
    for name in [x] + (y or []):
        if name is not None and name not in frame.columns:
            raise ToolError("INVALID_ARGS", f"列不存在: {name}")
    if kind in ("scatter", "pie") and (not y or (kind == "scatter" and not x)):
        raise ToolError("INVALID_ARGS", "scatter 需要 x 和 y,pie 需要 y")
    call.progress({"phase": "exec_start"})
    figure, axes = plt.subplots(figsize=(8, 5), dpi=100)
    try:
        if kind == "scatter":
            frame.plot.scatter(x=x, y=y[0], ax=axes)
        elif kind == "pie":
            frame.set_index(x)[y[0]].plot.pie(ax=axes) if x else frame[y[0]].plot.pie(ax=axes)
        elif kind == "hist":
            frame[y or frame.select_dtypes("number").columns.tolist()].plot.hist(ax=axes, alpha=0.7)
        else:
            frame.plot(kind=kind, x=x, y=y, ax=axes)
        if args.get("title"):
            axes.set_title(args["title"])
        figure.tight_layout()
        stem = os.path.splitext(os.path.basename(source))[0]
        out = call.output_file(args.get("output_path"), f"{stem}_{kind}.png", source)
        figure.savefig(out, format="png")
    except (TypeError, ValueError, KeyError) as e:
        raise ToolError("PLOT_FAILED", f"无法作图: {e}")
    finally:
        plt.close(figure)
    call.progress({"phase": "exec_done", "outputs_count": 1})
    return {"success": True, "outputs": [call.output_record(out, "image/png")]}


def _missing(v):
    try:
        return v is None or bool(v != v)
    except (TypeError, ValueError):
        return False


def _read_text_table(pd, path, ext):
    """CSV/TSV in UTF-8 (with or without a byte-order mark) or, failing that, GB 18030; other
    text files have their delimiter guessed."""
    sep = {".csv": ",", ".tsv": "\t", ".tab": "\t"}.get(ext)
    options = {"sep": sep} if sep else {"sep": None, "engine": "python"}
    for encoding in ("utf-8-sig", "gb18030"):
        try:
            return pd.read_csv(path, encoding=encoding, **options)
        except UnicodeDecodeError:
            continue
    raise ToolError("BAD_FILE", "无法识别表格文件的编码(支持 UTF-8 与 GB18030)")


def _read_table(call, pd, args):
    path = call.input_file(args["path"])
    ext = os.path.splitext(path)[1].lower()
    sheets = None
    try:
        if ext in (".xlsx", ".xlsm"):
            need("openpyxl", "openpyxl")
            check_office_package(path)
            book = pd.ExcelFile(path, engine="openpyxl")
            sheets = book.sheet_names
            sheet = args.get("sheet") or sheets[0]
            if sheet not in sheets:
                raise ToolError("INVALID_ARGS", f"工作表不存在: {sheet}")
            frame = book.parse(sheet)
        elif ext == ".json":
            frame = pd.read_json(path)
        else:
            frame = _read_text_table(pd, path, ext)
    except ToolError:
        raise
    except Exception as e:  # parser errors of every kind
        raise ToolError("BAD_FILE", f"无法读取表格: {e}")
    return frame, sheets


# ---------------------------------------------------------------- requests

def run(call, method, req):
    rid = call.id
    try:
        call.check()
        if method == "list_tools":
            result = [{"name": t["name"], "description": t["description"], "schema": t["schema"]} for t in TOOLS.values()]
        else:
            entry = TOOLS.get(req.get("tool"))
            if entry is None:
                raise ToolError("UNKNOWN_TOOL", f"未知工具: {req.get('tool')}")
            args = req.get("args") if req.get("args") is not None else {}
            check_args(args, entry["schema"])
            with call.interruptible():
                result = entry["run"](call, args)
        call.check()
        WIRE.send({"id": rid, "result": result})
    except Cancelled:
        WIRE.send({"id": rid, "error": {"code": "CANCELLED", "message": "调用已取消"}})
    except ToolError as e:
        if e.code == "MISSING_DEPENDENCY":
            for name in e.data["missing"]["pip"]:
                WIRE.send({"id": rid, "progress": {"phase": "missing_pip", "pip_name": name}})
        error = {"code": e.code, "message": e.message}
        if e.data is not None:
            error["data"] = e.data
        WIRE.send({"id": rid, "error": error})
    except Exception as e:
        log(f"tool {req.get('tool')} failed: {e!r}")
        WIRE.send({"id": rid, "error": {"code": "TOOL_ERROR", "message": f"{type(e).__name__}: {e}"}})
    finally:
        call.cleanup()
        with STATE:
            RUNNING.pop(rid, None)


def handle(line):
    try:
        req = json.loads(line)
    except ValueError:
        log(f"ignored a line that is not JSON: {line[:200]!r}")
        return
    if not isinstance(req, dict):
        log(f"ignored a line that is not an object: {line[:200]!r}")
        return
    if req.get("type") == "host_response":
        with STATE:
            waiter = HOST_WAITERS.get(req.get("req_id"))
        if waiter is None:
            log(f"host_response for an unknown req_id: {req.get('req_id')!r}")
        else:
            waiter[1] = req.get("result")
            waiter[0].set()
        return
    rid, method = req.get("id"), req.get("method")
    if not isinstance(rid, int) or isinstance(rid, bool) or rid < 0:
        log(f"ignored a request without a usable id: {line[:200]!r}")
        return
    if method == "cancel":
        cancel(rid, req.get("target"))
        return
    if method not in ("list_tools", "call"):
        WIRE.send({"id": rid, "error": {"code": "UNKNOWN_METHOD", "message": f"未知方法: {method}"}})
        return
    call = Call(rid, req.get("context"))
    with STATE:
        SEEN.add(rid)
        RUNNING[rid] = call
        if rid in EARLY_CANCELS:
            EARLY_CANCELS.discard(rid)
            call.cancelled.set()
    threading.Thread(target=run, args=(call, method, req), daemon=True).start()


def cancel(own_id, target):
    """A cancel names a request by id. The host sends one as soon as it has reported the call
    started, so it may arrive before the request line; it then carries a larger id of its own
    than its target. A target at or above the cancel's own id was never sent to this process
    (it belongs to an earlier one) and is ignored, and so is one that has already ended."""
    if not isinstance(target, int) or isinstance(target, bool):
        return
    with STATE:
        running = RUNNING.get(target)
        if running is not None:
            running.cancel()
        elif target not in SEEN and target < own_id:
            EARLY_CANCELS.add(target)


def setup_import_path():
    for var in ("KELVRO_PACKAGES_BASE", "KELVRO_PACKAGES_EXTRA"):  # EXTRA ends up first
        for folder in reversed([p for p in os.environ.get(var, "").split(os.pathsep) if p]):
            if folder not in sys.path:
                sys.path.insert(0, folder)


def main():
    global WIRE
    if os.environ.get("KELVRO_SIDECAR") != "1":
        print("main.py 是云雀阁AI 的 sidecar,由主程序启动(需要 KELVRO_SIDECAR=1)", file=sys.stderr)
        return 2
    setup_import_path()
    WIRE = Wire()
    for raw in iter(sys.stdin.buffer.readline, b""):
        try:
            line = raw.decode("utf-8").strip()
        except UnicodeDecodeError:
            log("ignored a line that is not UTF-8")
            continue
        if line:
            handle(line)
    with STATE:
        for call in RUNNING.values():
            call.cancelled.set()
    sys.stderr.flush()
    return 0


if __name__ == "__main__":
    code = main()
    os._exit(code)

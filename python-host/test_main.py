"""Tests of the sidecar host script, run as the host runs it: a child process spoken to over its
standard input and output. The documents it reads are made here.

Run with: python3 -m unittest -v test_main   (in this folder; Debian's python3 with
python3-pypdf, python3-docx, python3-pandas, python3-openpyxl and python3-matplotlib)
"""
import http.server
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
MAIN = os.path.join(HERE, "main.py")
TOOL_NAMES = {"pdf_get_metadata", "pdf_extract_text", "docx_get_outline", "pptx_get_outline", "data_describe",
              "data_query", "data_plot", "pptx_modify", "pptx_apply_template"}


class Sidecar:
    """The script as a child process, with its output lines read on a thread."""

    def __init__(self, root, python_args=(), env=None):
        full_env = dict(os.environ, KELVRO_SIDECAR="1", PYTHONUTF8="1", PYTHONIOENCODING="utf-8",
                        YQ_CONVERSATIONS_ROOT=root)
        for key in ("KELVRO_PACKAGES_BASE", "KELVRO_PACKAGES_EXTRA"):
            full_env.pop(key, None)
        full_env.update(env or {})
        self.proc = subprocess.Popen([sys.executable, *python_args, MAIN], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self.raw = []
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()
        self.next_id = 1

    def _read_out(self):
        for raw in self.proc.stdout:
            self.raw.append(raw)
            self.lines.put(json.loads(raw))  # anything that is not a protocol line fails here
        self.lines.put(None)

    def send(self, value):
        self.proc.stdin.write(json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode() + b"\n")
        self.proc.stdin.flush()

    def read(self, timeout=60):
        return self.lines.get(timeout=timeout)

    def request(self, method, **members):
        rid = self.next_id
        self.next_id += 1
        self.send({"id": rid, "method": method, **members})
        return rid

    def finish(self, rid, on_host_request=None):
        """Reads until the final reply of rid: (progress values, final reply)."""
        progress = []
        while True:
            line = self.read()
            if line is None:
                raise AssertionError("the sidecar ended; stderr: " + b"".join(self.stderr).decode(errors="replace"))
            if line.get("type") == "host_request":
                if on_host_request is None:
                    raise AssertionError(f"unexpected host request {line}")
                self.send({"type": "host_response", "req_id": line["req_id"], "result": on_host_request(line)})
                continue
            if line.get("id") != rid:
                raise AssertionError(f"reply for another request: {line}")
            if "progress" in line:
                progress.append(line["progress"])
                continue
            return progress, line

    def call(self, tool, args, context=None, on_host_request=None):
        members = {"tool": tool, "args": args}
        if context:
            members["context"] = context
        return self.finish(self.request("call", **members), on_host_request)

    def result(self, tool, args, context=None):
        _, final = self.call(tool, args, context)
        if "error" in final:
            raise AssertionError(f"{tool} failed: {final['error']}")
        return final["result"]

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code


# ---------------------------------------------------------------- fixtures

def make_pdf(path, pages, title):
    objects = ["<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(f"{4 + 2 * i} 0 R" for i in range(len(pages))), len(pages)),
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    for i, text in enumerate(pages):
        content = f"BT /F1 24 Tf 72 700 Td ({text}) Tj ET"
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                       f"/Contents {5 + 2 * i} 0 R >>")
        objects.append(f"<< /Length {len(content)} >>\nstream\n{content}\nendstream")
    objects.append(f"<< /Title ({title}) /Author (Tester) >>")
    out, offsets = b"%PDF-1.4\n", []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n{body}\nendobj\n".encode()
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(f"{o:010d} 00000 n \n".encode() for o in offsets)
    out += (f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R /Info {len(objects)} 0 R >>\n"
            f"startxref\n{xref}\n%%EOF\n").encode()
    with open(path, "wb") as f:
        f.write(out)


NS_DECL = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
           'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
           'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"')
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"


def _rels(items):
    body = "".join(f'<Relationship Id="{rid}" Type="{REL}{kind}" Target="{target}"/>' for rid, kind, target in items)
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{body}</Relationships>')


def _shape(number, ph, paragraphs):
    ph_xml = f'<p:ph type="{ph}"/>' if ph in ("title", "ctrTitle", "body", "sldImg") else '<p:ph idx="1"/>'
    paras = "".join("<a:p>" + "".join(f"<a:r><a:t>{escape(run)}</a:t></a:r>" for run in runs) + "</a:p>" for runs in paragraphs)
    return (f'<p:sp><p:nvSpPr><p:cNvPr id="{number}" name="s{number}"/><p:cNvSpPr/><p:nvPr>{ph_xml}</p:nvPr></p:nvSpPr>'
            f"<p:spPr/><p:txBody><a:bodyPr/>{paras}</p:txBody></p:sp>")


def make_pptx(path, slides, theme_name="Office"):
    """slides: [(title, [[runs of a paragraph], ...], notes)], stored in reverse file order so
    that the order of the presentation, not of the file names, has to be followed."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/></Types>')
        z.writestr("_rels/.rels", _rels([("rId1", "officeDocument", "ppt/presentation.xml")]))
        count = len(slides)
        ids = "".join(f'<p:sldId id="{256 + i}" r:id="rId{2 + i}"/>' for i in range(count))
        z.writestr("ppt/presentation.xml", f'<p:presentation {NS_DECL}><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/>'
                   f"</p:sldMasterIdLst><p:sldIdLst>{ids}</p:sldIdLst></p:presentation>")
        rels = [("rId1", "slideMaster", "slideMasters/slideMaster1.xml")]
        rels += [(f"rId{2 + i}", "slide", f"slides/slide{count - i}.xml") for i in range(count)]
        z.writestr("ppt/_rels/presentation.xml.rels", _rels(rels))
        z.writestr("ppt/slideMasters/slideMaster1.xml", f"<p:sldMaster {NS_DECL}><p:cSld><p:spTree/></p:cSld></p:sldMaster>")
        z.writestr("ppt/slideMasters/_rels/slideMaster1.xml.rels", _rels([("rId1", "theme", "../theme/theme1.xml")]))
        z.writestr("ppt/theme/theme1.xml", f'<a:theme {NS_DECL} name="{escape(theme_name)}"><a:themeElements/></a:theme>')
        for i, (title, paragraphs, notes) in enumerate(slides):
            number = count - i
            shapes = _shape(2, "title", [[title]]) + _shape(3, "", paragraphs)
            z.writestr(f"ppt/slides/slide{number}.xml", f"<p:sld {NS_DECL}><p:cSld><p:spTree>{shapes}</p:spTree></p:cSld></p:sld>")
            if notes:
                z.writestr(f"ppt/slides/_rels/slide{number}.xml.rels", _rels([("rId1", "notesSlide", f"../notesSlides/notesSlide{number}.xml")]))
                note_shapes = _shape(2, "sldImg", []) + _shape(3, "body", [[notes]])
                z.writestr(f"ppt/notesSlides/notesSlide{number}.xml", f"<p:notes {NS_DECL}><p:cSld><p:spTree>{note_shapes}</p:spTree></p:cSld></p:notes>")


CSV = "城市,人口,省份\n北京,21.9,北京\n上海,24.9,上海\n广州,18.7,广东\n深圳,17.7,广东\n杭州,12.2,浙江\n"


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvro-python-host-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.workdir = os.path.join(self.dir, "c1")
        os.makedirs(self.workdir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def sidecar(self, **kw):
        s = Sidecar(self.dir, **kw)
        self.addCleanup(lambda: s.proc.poll() is None and s.close())
        return s


# ---------------------------------------------------------------- tests

class ToolsTest(Folder):
    def test_lists_the_nine_tools_with_json_schemas(self):
        s = self.sidecar()
        progress, final = s.finish(s.request("list_tools"))
        tools = final["result"]
        self.assertEqual({t["name"] for t in tools}, TOOL_NAMES)
        for t in tools:
            self.assertTrue(t["description"])
            self.assertEqual(t["schema"]["type"], "object")
            self.assertIn("path", t["schema"]["properties"])
            self.assertIn("path", t["schema"]["required"])

    def test_pdf_metadata_and_text(self):
        make_pdf(self.path("r.pdf"), ["Hello KelvroAI", "Second page"], "Quarterly report")
        s = self.sidecar()
        meta = s.result("pdf_get_metadata", {"path": self.path("r.pdf")})
        self.assertEqual(meta["page_count"], 2)
        self.assertEqual(meta["metadata"]["title"], "Quarterly report")
        self.assertEqual(meta["page_size"], {"width": 612.0, "height": 792.0})
        progress, final = s.call("pdf_extract_text", {"path": self.path("r.pdf")})
        text = final["result"]["text"]
        self.assertIn("Hello KelvroAI", text)
        self.assertIn("Second page", text)
        self.assertEqual([p["page"] for p in progress], [1, 2])
        only_second = s.result("pdf_extract_text", {"path": self.path("r.pdf"), "start_page": 2})
        self.assertNotIn("Hello", only_second["text"])
        self.assertIn("Second page", only_second["text"])
        _, final = s.call("pdf_extract_text", {"path": self.path("missing.pdf")})
        self.assertEqual(final["error"]["code"], "FILE_NOT_FOUND")

    def test_docx_outline(self):
        import docx
        document = docx.Document()
        document.core_properties.title = "年度报告"
        document.add_heading("第一章 概述", level=1)
        document.add_paragraph("这是一个很长的段落,用来测试截断。")
        document.add_paragraph("   ")
        table = document.add_table(rows=2, cols=2)
        for r, row in enumerate(table.rows):
            for c, cell in enumerate(row.cells):
                cell.text = f"格{r}{c}"
        document.save(self.path("d.docx"))
        s = self.sidecar()
        out = s.result("docx_get_outline", {"path": self.path("d.docx"), "max_paragraph_chars": 6})
        self.assertEqual(out["meta"]["title"], "年度报告")
        self.assertEqual([p["text"] for p in out["paragraphs"]], ["第一章 概述", "这是一个很长"])
        self.assertEqual(out["paragraphs"][0]["level"], 1)
        self.assertTrue(out["paragraphs"][1]["truncated"])
        self.assertEqual(out["tables"], [{"rows": 2, "cols": 2, "preview_cells": ["格00", "格01", "格10", "格11"]}])

    def test_pptx_outline_follows_the_presentation_order(self):
        make_pptx(self.path("p.pptx"), [("开场", [["欢迎"], ["R&D ", "部门"]], "先问好"), ("结尾", [["谢谢"]], "")])
        s = self.sidecar()
        out = s.result("pptx_get_outline", {"path": self.path("p.pptx")})
        self.assertEqual(out["slide_count"], 2)
        self.assertEqual(out["slides"], [{"index": 1, "title": "开场", "texts": ["欢迎", "R&D 部门"], "notes": "先问好"},
                                         {"index": 2, "title": "结尾", "texts": ["谢谢"], "notes": ""}])
        with open(self.path("not.pptx"), "w") as f:
            f.write("plain text")
        _, final = s.call("pptx_get_outline", {"path": self.path("not.pptx")})
        self.assertEqual(final["error"]["code"], "BAD_FILE")

    def test_pptx_modify_and_apply_template(self):
        make_pptx(self.path("p.pptx"), [("旧名称 季度会", [["旧名称 & 伙伴"]], ""), ("第二页 旧名称", [["不改"]], "")])
        make_pptx(self.path("t.pptx"), [("模板", [], "")], theme_name="蓝色主题")
        s = self.sidecar()
        ctx = {"conversation_id": "c1"}
        progress, final = s.call("pptx_modify", {"path": self.path("p.pptx"), "slides": [1],
                                                 "replacements": [{"find": "旧名称", "replace": "新<名>"}]}, ctx)
        out = final["result"]
        self.assertEqual(out["replaced_count"], 2)
        self.assertEqual(out["outputs"][0]["path"], "p_modified.pptx")  # in the working folder
        self.assertEqual(progress, [{"phase": "exec_start"}, {"phase": "exec_done", "outputs_count": 1}])
        modified = os.path.join(self.workdir, "p_modified.pptx")
        outline = s.result("pptx_get_outline", {"path": modified})
        self.assertEqual(outline["slides"][0]["title"], "新<名> 季度会")
        self.assertEqual(outline["slides"][0]["texts"], ["新<名> & 伙伴"])
        self.assertEqual(outline["slides"][1]["title"], "第二页 旧名称")
        self.assertEqual(s.result("pptx_get_outline", {"path": self.path("p.pptx")})["slides"][0]["title"], "旧名称 季度会")

        out = s.result("pptx_apply_template", {"path": modified, "template_path": self.path("t.pptx"),
                                               "output_path": self.path("themed.pptx")}, ctx)
        self.assertEqual(out["theme"], "蓝色主题")
        with zipfile.ZipFile(self.path("themed.pptx")) as z:
            self.assertIn('name="蓝色主题"', z.read("ppt/theme/theme1.xml").decode())
            self.assertEqual(len(z.namelist()), len(zipfile.ZipFile(modified).namelist()))
        _, final = s.call("pptx_modify", {"path": modified, "output_path": modified,
                                          "replacements": [{"find": "a", "replace": "b"}]})
        self.assertEqual(final["error"]["code"], "INVALID_ARGS")  # never over its own input

    def test_data_describe_query_and_plot(self):
        with open(os.path.join(self.workdir, "cities.csv"), "w", encoding="utf-8") as f:
            f.write(CSV)
        s = self.sidecar()
        ctx = {"conversation_id": "c1"}
        out = s.result("data_describe", {"path": "cities.csv", "head_rows": 2}, ctx)
        self.assertEqual(out["rows"], 5)
        self.assertEqual([c["name"] for c in out["columns"]], ["城市", "人口", "省份"])
        self.assertEqual(out["columns"][1]["dtype"], "float64")
        self.assertEqual(out["head"], [{"城市": "北京", "人口": 21.9, "省份": "北京"}, {"城市": "上海", "人口": 24.9, "省份": "上海"}])
        self.assertAlmostEqual(out["describe"]["人口"]["max"], 24.9)

        q = s.result("data_query", {"path": "cities.csv", "filters": [{"column": "人口", "op": ">=", "value": 17.7},
                                                                     {"column": "城市", "op": "not_in", "value": ["北京"]}],
                                    "sort_by": "人口", "columns": ["城市", "人口"], "limit": 2}, ctx)
        self.assertEqual(q["rows_matched"], 3)
        self.assertEqual(q["rows"], [{"城市": "深圳", "人口": 17.7}, {"城市": "广州", "人口": 18.7}])
        self.assertTrue(q["truncated"])
        g = s.result("data_query", {"path": "cities.csv", "group_by": ["省份"], "aggregations": {"人口": "sum"},
                                    "sort_by": "人口", "descending": True}, ctx)
        self.assertEqual(g["rows"][0]["省份"], "广东")
        self.assertAlmostEqual(g["rows"][0]["人口"], 36.4)
        for bad in ({"filters": [{"column": "无此列", "op": "==", "value": 1}]},
                    {"filters": [{"column": "人口", "op": "__import__", "value": 1}]},
                    {"sort_by": "无此列"}, {"limit": "10"}):
            _, final = s.call("data_query", {"path": "cities.csv", **bad}, ctx)
            self.assertEqual(final["error"]["code"], "INVALID_ARGS", bad)

        with open(os.path.join(self.workdir, "gbk.csv"), "wb") as f:
            f.write("名称\n甲\n乙\n".encode("gb18030"))
        out = s.result("data_describe", {"path": "gbk.csv"}, ctx)
        self.assertEqual((out["rows"], out["columns"][0]["name"]), (2, "名称"))

        progress, final = s.call("data_plot", {"path": "cities.csv", "kind": "bar", "x": "城市", "y": "人口", "title": "人口"}, ctx)
        out = final["result"]["outputs"][0]
        self.assertEqual((out["path"], out["mime_type"]), ("cities_bar.png", "image/png"))
        with open(os.path.join(self.workdir, "cities_bar.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(progress[-1], {"phase": "exec_done", "outputs_count": 1})


class DependencyTest(Folder):
    def test_missing_library_then_found_after_install(self):
        extra, base = self.path("extra"), self.path("base")  # extra does not exist yet
        make_pdf(self.path("r.pdf"), ["x"], "t")
        s = self.sidecar(python_args=("-S",), env={"KELVRO_PACKAGES_EXTRA": extra, "KELVRO_PACKAGES_BASE": base})
        progress, final = s.call("pdf_extract_text", {"path": self.path("r.pdf")})
        self.assertEqual(final["error"], {"code": "MISSING_DEPENDENCY", "message": "缺少 Python 包: pypdf",
                                          "data": {"missing": {"pip": ["pypdf"]}}})
        self.assertEqual(progress, [{"phase": "missing_pip", "pip_name": "pypdf"}])
        _, final = s.call("docx_get_outline", {"path": self.path("r.pdf")})
        self.assertEqual(final["error"]["data"], {"missing": {"pip": ["python-docx"]}})

        # "Installing" into both folders: the extra folder comes first on the import path, and a
        # library that prints on standard output does not disturb the protocol.
        for folder, text in ((base, "from base"), (extra, "from extra")):
            os.makedirs(os.path.join(folder, "pypdf"))
            with open(os.path.join(folder, "pypdf", "__init__.py"), "w") as f:
                f.write("print('noise on stdout')\n"
                        "class _Page:\n    mediabox = None\n    def extract_text(self):\n        return %r\n"
                        "class PdfReader:\n    is_encrypted = False\n    metadata = {}\n"
                        "    def __init__(self, path):\n        self.pages = [_Page()]\n" % text)
        _, final = s.call("pdf_extract_text", {"path": self.path("r.pdf")})
        self.assertEqual(final["result"]["text"], "from extra")
        self.assertEqual(s.close(), 0)
        self.assertIn(b"noise on stdout", b"".join(s.stderr))


class ProtocolTest(Folder):
    def test_requests_it_does_not_serve(self):
        s = self.sidecar()
        s.proc.stdin.write(b"not json\n\n   \n[1,2]\n{\"method\":\"call\"}\n")
        s.proc.stdin.flush()
        rid = s.request("frobnicate")
        self.assertEqual(s.finish(rid)[1]["error"]["code"], "UNKNOWN_METHOD")
        self.assertEqual(s.call("no_such_tool", {})[1]["error"]["code"], "UNKNOWN_TOOL")
        for args in ({}, {"path": 5}, {"path": "x.csv", "unknown": 1, "head_rows": True}):
            final = s.call("data_describe", args)[1]
            self.assertEqual(final["error"]["code"], "INVALID_ARGS", args)
        final = s.call("pdf_extract_text", {"path": "x.pdf"}, context={"conversation_id": "../../etc"})[1]
        self.assertEqual(final["error"]["code"], "FILE_NOT_FOUND")
        self.assertEqual(s.close(), 0)  # ends when its input closes
        for raw in s.raw:  # nothing but protocol lines, Chinese as UTF-8
            self.assertTrue(raw.endswith(b"\n") and b"\\u" not in raw, raw)

    def test_refuses_to_run_outside_the_host(self):
        env = dict(os.environ)
        env.pop("KELVRO_SIDECAR", None)
        done = subprocess.run([sys.executable, MAIN], input=b"", capture_output=True, env=env, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, b"")

    def test_cancellation(self):
        s = self.sidecar()
        # A cancel that overtakes its request (it carries the larger id) cancels it on arrival.
        s.send({"id": 2, "method": "cancel", "target": 1})
        s.send({"id": 1, "method": "list_tools"})
        self.assertEqual(s.finish(1)[1]["error"], {"code": "CANCELLED", "message": "调用已取消"})
        # A cancel naming an id above its own was meant for an earlier sidecar: ignored.
        s.send({"id": 3, "method": "cancel", "target": 4})
        s.send({"id": 4, "method": "list_tools"})
        self.assertIn("result", s.finish(4)[1])
        # A call waiting for the front end is cancelled while it waits.
        s.send({"id": 5, "method": "call", "tool": "data_describe", "args": {"path": "https://example.invalid/a.csv"}})
        request = s.read()
        self.assertEqual((request["type"], request["kind"], request["payload"]),
                         ("host_request", "net_grant", {"url": "https://example.invalid/a.csv"}))
        s.send({"id": 6, "method": "cancel", "target": 5})
        self.assertEqual(s.finish(5)[1]["error"]["code"], "CANCELLED")
        # A late answer to the abandoned host request is ignored.
        s.send({"type": "host_response", "req_id": request["req_id"], "result": {"granted": True}})
        s.send({"id": 7, "method": "list_tools"})
        self.assertIn("result", s.finish(7)[1])


def make_long_docx(path, paragraphs):
    """A Word file of many short paragraphs: small on disk, minutes of outline work."""
    import docx
    base = path + ".base"
    docx.Document().save(base)
    with zipfile.ZipFile(base) as z:
        parts = {info.filename: z.read(info.filename) for info in z.infolist()}
    os.remove(base)
    body = "<w:p><w:r><w:t>段落</w:t></w:r></w:p>" * paragraphs
    parts["word/document.xml"] = parts["word/document.xml"].replace(b"<w:body>", b"<w:body>" + body.encode(), 1)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in parts.items():
            z.writestr(name, data)


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class InterruptTest(Folder):
    """A cancel ends a call in the middle of its tool's work, not after it."""

    def test_a_cancel_interrupts_a_long_outline_and_the_sidecar_serves_on(self):
        make_long_docx(self.path("long.docx"), 400_000)  # several minutes of outline work
        s = self.sidecar()
        rid = s.request("call", tool="docx_get_outline", args={"path": self.path("long.docx")})
        self.assertEqual(s.read(), {"id": rid, "progress": {"phase": "exec_start"}})
        # The cancel lands while the Word reader runs, inside the tool's `except Exception` that
        # turns the reader's failures into BAD_FILE: it must still end the call as cancelled.
        s.send({"id": rid + 1, "method": "cancel", "target": rid})
        s.next_id = rid + 2
        self.assertEqual(s.finish(rid)[1]["error"], {"code": "CANCELLED", "message": "调用已取消"})
        # The thread that did the work has ended: only the main thread is left.
        for _ in range(600):
            if thread_count(s.proc.pid) == 1:
                break
            threading.Event().wait(0.1)
        self.assertEqual(thread_count(s.proc.pid), 1)
        self.assertIn("result", s.finish(s.request("list_tools"))[1])


class OfficeBoundsTest(Folder):
    """Office files are ZIP packages: what they declare to unpack to is checked before any parser
    sees them (a small file can inflate to gigabytes)."""

    def bulky_docx(self, name, paragraphs):
        import docx
        document = docx.Document()
        for i in range(paragraphs):
            document.add_paragraph(f"第 {i} 段,重复的正文内容。")
        document.save(self.path(name))
        return self.path(name)

    def test_lowered_bound_refuses_word_powerpoint_and_excel_files_and_keeps_small_ones(self):
        import openpyxl
        big_docx = self.bulky_docx("big.docx", 3000)
        make_pptx(self.path("big.pptx"), [(f"第 {i} 页", [["要点 " * 200]], "") for i in range(100)])
        book = openpyxl.Workbook()
        for r in range(3000):
            book.active.append([r, "值", r * 2])
        book.save(self.path("big.xlsx"))
        make_pptx(self.path("small.pptx"), [("开场", [["欢迎"]], "")])
        s = self.sidecar(env={"KELVRO_OFFICE_UNPACK_LIMIT": "200000"})
        for tool, path in (("docx_get_outline", big_docx), ("pptx_get_outline", self.path("big.pptx")),
                           ("data_describe", self.path("big.xlsx"))):
            _, final = s.call(tool, {"path": path})
            self.assertEqual(final["error"]["code"], "FILE_TOO_LARGE", tool)
            self.assertRegex(final["error"]["message"],
                             r"^文件解压后过大:XML 部分共 \d+ 字节,超过上限 200000 字节,已拒绝读取$")
        self.assertEqual(s.result("pptx_get_outline", {"path": self.path("small.pptx")})["slide_count"], 1)

    def test_production_bounds_refuse_a_reader_past_16_mib_and_the_other_tools_past_64_mib_of_xml(self):
        unit = "<a:p><a:r><a:t>0</a:t></a:r></a:p>"

        def bomb(name, part, mib):
            with zipfile.ZipFile(self.path(name), "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("[Content_Types].xml", "<Types/>")
                z.writestr(part, "<x>" + unit * (mib * 1024 * 1024 // len(unit) + 1) + "</x>")
            self.assertLess(os.path.getsize(self.path(name)), 1024 * 1024)
            return self.path(name)

        # A value above the production bounds does not raise them.
        s = self.sidecar(env={"KELVRO_OFFICE_UNPACK_LIMIT": str(1 << 40)})
        for tool, path, bound in (
                ("docx_get_outline", bomb("read.docx", "word/document.xml", 17), 16),
                ("pptx_get_outline", bomb("read.pptx", "ppt/slides/slide1.xml", 17), 16),
                ("pptx_modify", bomb("edit.pptx", "ppt/slides/slide1.xml", 65), 64)):
            args = {"path": path}
            if tool == "pptx_modify":
                args["replacements"] = [{"find": "0", "replace": "1"}]
            _, final = s.call(tool, args)
            self.assertEqual(final["error"]["code"], "FILE_TOO_LARGE", tool)
            self.assertIn(f"超过上限 {bound * 1024 * 1024} 字节", final["error"]["message"], tool)

    def test_the_outline_of_many_paragraphs_names_each_style(self):
        import docx
        document = docx.Document()
        for i in range(300):
            document.add_paragraph(f"第 {i} 段", style="Heading 1" if i % 100 == 0 else None)
        document.save(self.path("long.docx"))
        out = self.sidecar().result("docx_get_outline", {"path": self.path("long.docx")})
        styles = [p["style"] for p in out["paragraphs"]]
        self.assertEqual(len(styles), 300)
        self.assertEqual([i for i, st in enumerate(styles) if st == "Heading 1"], [0, 100, 200])
        self.assertEqual(set(styles), {"Heading 1", "Normal"})
        self.assertEqual(out["paragraphs"][100], {"text": "第 100 段", "style": "Heading 1", "level": 1})


class OfficeEntriesTest(Folder):
    def test_a_package_of_more_entries_than_the_bound_is_refused_before_it_is_read(self):
        with zipfile.ZipFile(self.path("many.docx"), "w", zipfile.ZIP_STORED) as z:
            z.writestr("[Content_Types].xml", "<Types/>")
            for i in range(10_000):
                z.writestr(f"e/{i}.bin", b"")
        s = self.sidecar()
        _, final = s.call("docx_get_outline", {"path": self.path("many.docx")})
        self.assertEqual(final["error"]["code"], "FILE_TOO_LARGE")
        self.assertEqual(final["error"]["message"], "文件包含的条目过多:共 10001 个,超过上限 10000 个,已拒绝读取")


class LineLimitTest(Folder):
    """No protocol line is longer than the host reads: a larger answer is replaced by the
    reason, and the sidecar goes on serving."""

    def test_an_answer_over_the_line_limit_is_answered_as_too_large(self):
        with open(self.path("wide.csv"), "w", encoding="utf-8") as f:
            f.write("a,b\n1," + "\x01" * 40000 + "\n2,x\n")
        s = self.sidecar(env={"KELVRO_SIDECAR_LINE_CAP": "100000"})
        _, final = s.call("data_query", {"path": self.path("wide.csv"), "limit": 5})
        self.assertEqual(final["error"]["code"], "RESULT_TOO_LARGE")
        self.assertRegex(final["error"]["message"], r"^结果过大:答复有 \d+ 字节,超过上限 100000 字节")
        self.assertTrue(all(len(raw) <= 100001 for raw in s.raw))
        rows = s.result("data_query", {"path": self.path("wide.csv"), "limit": 5, "filters": [{"column": "a", "op": "==", "value": 2}]})
        self.assertIn("x", json.dumps(rows, ensure_ascii=False))


class NetworkTest(Folder):
    def setUp(self):
        super().setUp()
        data = CSV.encode("utf-8")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/moved":
                    self.send_response(302)
                    self.send_header("Location", "/d.csv")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"

    def test_fetches_only_what_the_front_end_grants(self):
        s = self.sidecar()
        asked = []

        def grant(req):
            asked.append(req["payload"]["url"])
            return {"granted": True, "reason": "ok"}

        _, final = s.call("data_describe", {"path": self.base + "/d.csv"}, on_host_request=grant)
        self.assertEqual(final["result"]["rows"], 5)
        self.assertEqual(asked, [self.base + "/d.csv"])

        # A redirect needs a grant of its own.
        asked.clear()

        def first_only(req):
            asked.append(req["payload"]["url"])
            return {"granted": len(asked) == 1, "reason": "内网地址"}

        _, final = s.call("data_describe", {"path": self.base + "/moved"}, on_host_request=first_only)
        self.assertEqual(asked, [self.base + "/moved", self.base + "/d.csv"])
        self.assertEqual(final["error"]["code"], "NET_DENIED")
        self.assertEqual(final["error"]["message"], "网络访问未获准许: 内网地址")

        _, final = s.call("data_describe", {"path": self.base + "/d.csv"}, on_host_request=lambda req: None)
        self.assertEqual(final["error"]["code"], "NET_DENIED")


if __name__ == "__main__":
    unittest.main()

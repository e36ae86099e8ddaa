# The same two jobs with python-docx, the tool a user would otherwise script:
#   python_docx.py make-template OUT      builds the 100-page template (500 placeholders)
#   python_docx.py write OUT [ROUNDS]     the 100-section document
#   python_docx.py fill TEMPLATE OUT [ROUNDS]
# Prints the best and the median milliseconds of the rounds (the first round is cold, as
# on the C++ side).
import statistics
import sys
import time

from docx import Document
from docx.enum.text import WD_BREAK


def write(out):
    d = Document()
    d.add_paragraph('年度报告', style='Title')
    for s in range(1, 101):
        d.add_heading('第%d章 项目进展' % s, level=1)
        for p in range(3):
            d.add_paragraph('本章第%d段：本季度完成了需求评审、接口联调与上线准备，整体进度符合预期。' % (p + 1))
        for b in range(5):
            d.add_paragraph('要点 %d：按计划推进' % (b + 1), style='List Bullet')
        if s % 10 == 0:
            # python-docx's fast path for tables: rows appended with add_row().cells (table.cell(r, c)
            # walks the whole grid on every call).
            t = d.add_table(rows=1, cols=4)
            for cell, h in zip(t.rows[0].cells, ['序号', '事项', '负责人', '状态']):
                cell.text = h
            for r in range(1, 21):
                for cell, v in zip(t.add_row().cells, [str(r), '事项%d' % r, '张三', '完成']):
                    cell.text = v
    d.save(out)


def make_template(out):
    d = Document()
    n = 1
    for page in range(100):
        d.add_heading('第%d页' % (page + 1), level=1)
        for _ in range(5):
            p = d.add_paragraph('字段：')
            p.add_run('{{field%d}}' % n)
            p.add_run('，说明文字若干，用于撑满页面。' * 3)
            n += 1
        d.add_paragraph().add_run().add_break(WD_BREAK.PAGE)
    d.save(out)


def fill(tpl, out):
    # The usual python-docx recipe: replace in each paragraph's whole text.
    d = Document(tpl)
    mapping = {'{{field%d}}' % i: '值%d' % i for i in range(1, 501)}
    for p in d.paragraphs:
        text = p.text
        if '{{' not in text:
            continue
        new = text
        for k, v in mapping.items():
            if k in new:
                new = new.replace(k, v)
        if new != text:
            p.text = new
    d.save(out)


def timed(fn, args, rounds):
    ms = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn(*args)
        ms.append((time.perf_counter() - t0) * 1000)
    print('%.1f %.1f' % (min(ms), statistics.median(ms)))


if __name__ == '__main__':
    mode = sys.argv[1]
    if mode == 'make-template':
        make_template(sys.argv[2])
    elif mode == 'write':
        timed(write, [sys.argv[2]], int(sys.argv[3]) if len(sys.argv) > 3 else 5)
    elif mode == 'fill':
        timed(fill, [sys.argv[2], sys.argv[3]], int(sys.argv[4]) if len(sys.argv) > 4 else 5)

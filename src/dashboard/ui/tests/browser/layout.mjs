// What a page cuts off at the right of its window: the status cards, their
// buttons, the sections and the network-log card must stay inside it, and
// the log table inside its card, scrolling so that its last column can be
// brought into view. Run in the page (page.evaluate); an empty list is right.
export function clippedAtRight() {
  const out = [];
  const right = document.documentElement.clientWidth;
  for (const el of document.querySelectorAll('.status-card, .status-card .btn, .logs, .left-section, .right-section')) {
    const box = el.getBoundingClientRect();
    if (box.width > 0 && box.right > right + 0.5) out.push(`${el.className} ends at ${box.right} of ${right}`);
  }
  for (const card of document.querySelectorAll('.status-card')) {
    if (card.scrollWidth > card.clientWidth + 1) out.push(`${card.className} overflows by ${card.scrollWidth - card.clientWidth}`);
  }
  const table = document.querySelector('.log-table');
  if (table) {
    const box = table.getBoundingClientRect();
    if (box.right > table.closest('.logs').getBoundingClientRect().right + 0.5) out.push('the log table sticks out of its card');
    table.scrollLeft = table.scrollWidth;
    const last = [...table.querySelectorAll('th')].pop().getBoundingClientRect();
    if (last.right > box.right + 0.5) out.push('the last column cannot be scrolled into view');
    table.scrollLeft = 0;
  }
  return out;
}

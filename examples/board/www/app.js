// The board's page: the messages so far, a form that posts, and every new message live from the
// WebSocket /live. The socket opens before the history loads, and messages are kept by id, so one
// stored in between is neither lost nor shown twice.

const list = document.querySelector('#messages');
const form = document.querySelector('#post');
const status = document.querySelector('#status');
const error = document.querySelector('#error');
const shown = new Map();
let socket;

function render(message) {
  if (shown.has(message.id)) {
    return;
  }
  const item = document.createElement('li');
  item.dataset.id = message.id;
  const meta = document.createElement('div');
  meta.className = 'meta';
  const author = document.createElement('span');
  author.className = 'author';
  author.textContent = message.author;
  const time = document.createElement('time');
  time.dateTime = message.time;
  time.textContent = new Date(message.time).toLocaleString();
  meta.append(author, ' · ', time);
  const text = document.createElement('p');
  text.className = 'text';
  text.textContent = message.text;
  item.append(meta, text);
  // Newest first: before the first shown message with a smaller id.
  const later = [...shown.keys()].filter((id) => id < message.id).sort((a, b) => b - a)[0];
  list.insertBefore(item, later === undefined ? null : shown.get(later));
  shown.set(message.id, item);
}

function lastId() {
  return shown.size ? Math.max(...shown.keys()) : 0;
}

/** Every message above what is shown, 200 a request. */
async function loadSince(since) {
  for (;;) {
    const response = await fetch(`/api/messages?since=${since}&limit=200`);
    if (!response.ok) {
      throw new Error(`listing failed: ${response.status}`);
    }
    const page = await response.json();
    page.forEach(render);
    if (page.length < 200) {
      return;
    }
    since = page[page.length - 1].id;
  }
}

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  socket = new WebSocket(`${scheme}//${location.host}/live`);
  socket.addEventListener('open', async () => {
    status.textContent = 'Live';
    status.classList.add('live');
    try {
      await loadSince(lastId());
    } catch (failure) {
      error.textContent = failure.message;
    }
  });
  socket.addEventListener('message', (event) => {
    const message = JSON.parse(event.data);
    if (message.error) {
      error.textContent = message.error;
    } else {
      render(message);
    }
  });
  socket.addEventListener('close', () => {
    status.textContent = 'Reconnecting…';
    status.classList.remove('live');
    setTimeout(connect, 2000);
  });
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  error.textContent = '';
  const body = new URLSearchParams(new FormData(form));
  try {
    const response = await fetch('/api/messages', { method: 'POST', body });
    const answer = await response.json();
    if (!response.ok) {
      error.textContent = answer.error;
      return;
    }
    render(answer);
    form.elements.text.value = '';
    form.elements.text.focus();
  } catch (failure) {
    error.textContent = failure.message;
  }
});

connect();

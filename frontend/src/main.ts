import './style.css';
import { listen } from './bridge';
import { describeCommand } from './status';

const root = document.getElementById('app');
if (root) {
  root.innerHTML = '';
  const main = document.createElement('main');
  main.id = 'main-content';
  const title = document.createElement('h1');
  title.textContent = 'Quillmarsh';
  const status = document.createElement('p');
  status.id = 'status';
  status.textContent = 'Connecting to the native side…';
  const events = document.createElement('p');
  events.id = 'events';
  main.append(title, status, events);
  root.append(main);

  void describeCommand('desktop_update_target').then((text) => {
    status.textContent = text;
  });
  void listen<unknown>('desktop-update-progress', (payload) => {
    events.textContent = `desktop-update-progress: ${JSON.stringify(payload)}`;
  }).catch(() => {
    events.textContent = '';
  });
}

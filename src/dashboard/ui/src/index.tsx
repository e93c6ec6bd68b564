import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './containers/App';
import { Provider } from './hooks';
import { createStore } from './store';
import './theme/index.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Provider store={createStore()}>
      <App />
    </Provider>
  </StrictMode>,
);

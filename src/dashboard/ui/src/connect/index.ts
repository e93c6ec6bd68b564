import { listen } from './connect';

listen();
